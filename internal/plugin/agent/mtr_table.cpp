#include "internal/plugin/agent/mtr_table.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <system_error>

namespace vesk::plugin::agent {
namespace {

constexpr std::string_view kSpace = " \t\n\v\f\r";

constexpr std::string_view kHeader =
    "Hop  Host                        Loss%  Snt    Last   Avg    Best   Wrst   StDev\n";
constexpr std::string_view kNoReplyColumns = "   ???    ???    ???    ???    ???";
constexpr std::size_t kNameWidth = 26;
constexpr std::size_t kNameCut = 23;

std::vector<std::string_view> splitFields(std::string_view line) {
    std::vector<std::string_view> fields;
    while (true) {
        auto begin = line.find_first_not_of(kSpace);
        if (begin == std::string_view::npos) {
            return fields;
        }
        line.remove_prefix(begin);
        auto end = line.find_first_of(kSpace);
        fields.push_back(line.substr(0, end));
        if (end == std::string_view::npos) {
            return fields;
        }
        line.remove_prefix(end);
    }
}

// from_chars takes neither a leading "+" nor trailing garbage; mtr's numbers may carry a
// sign, and a field is a number only when all of it is one.
template <class T>
bool parseNumber(std::string_view text, T& out) {
    if (text.size() > 1 && text.front() == '+' && text[1] != '-') {
        text.remove_prefix(1);
    }
    if (text.empty()) {
        return false;
    }
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc{} && end == text.data() + text.size();
}

MTRHop& hopAt(MTRResult& result, int ttl) {
    auto [it, inserted] = result.Hops.try_emplace(ttl);
    if (inserted) {
        it->second.TTL = ttl;
    }
    return it->second;
}

}  // namespace

void processRawLine(MTRResult& result, std::string_view line) {
    auto fields = splitFields(line);
    if (fields.size() < 2 || fields[0].size() != 1) {
        return;
    }
    int ttl = 0;
    if (!parseNumber(fields[1], ttl)) {
        return;
    }
    switch (fields[0][0]) {
        case 'h':
            if (fields.size() >= 3) {
                auto& hop = hopAt(result, ttl);
                hop.IP = fields[2];
                hop.Hostname = fields[2];
            }
            break;
        case 'd':
            // A name never replaces a known address: the table shows addresses once mtr
            // has printed them, and names only for hops it has no address for.
            if (fields.size() >= 3) {
                auto& hop = hopAt(result, ttl);
                if (hop.IP.empty()) {
                    hop.IP = fields[2];
                    hop.Hostname = fields[2];
                }
                updateHopStats(hop);
            }
            break;
        case 'p':
            if (fields.size() >= 3) {
                double micros = 0;
                if (!parseNumber(fields[2], micros) || !std::isfinite(micros)) {
                    return;
                }
                auto& hop = hopAt(result, ttl);
                double millis = micros / 1000;
                hop.Received++;
                hop.Times.push_back(millis);
                hop.Last = millis;
                updateHopStats(hop);
            }
            break;
        case 'x': {
            // Recomputed here too, so that a hop that never replies shows its real loss.
            auto& hop = hopAt(result, ttl);
            hop.Sent++;
            updateHopStats(hop);
            break;
        }
        default:
            break;
    }
}

void updateHopStats(MTRHop& hop) {
    if (hop.Sent > 0) {
        // Not clamped: replies to probes counted before our first line can outnumber Sent.
        hop.LossRate = static_cast<double>(hop.Sent - hop.Received) / hop.Sent * 100;
    }
    if (hop.Times.empty()) {
        return;
    }
    double sum = 0;
    hop.Best = hop.Times.front();
    hop.Worst = hop.Times.front();
    for (double t : hop.Times) {
        sum += t;
        if (t < hop.Best) {
            hop.Best = t;
        }
        if (t > hop.Worst) {
            hop.Worst = t;
        }
    }
    auto n = hop.Times.size();
    hop.Avg = sum / static_cast<double>(n);
    if (n < 2) {
        return;
    }
    double squares = 0;
    for (double t : hop.Times) {
        squares += (t - hop.Avg) * (t - hop.Avg);
    }
    hop.StdDev = std::sqrt(squares / static_cast<double>(n - 1));
}

std::string formatMTRResult(const MTRResult& result) {
    if (result.Hops.empty()) {
        return "No route data available";
    }
    std::string text(kHeader);
    auto out = std::back_inserter(text);
    std::string_view lastValidIP;
    for (const auto& [ttl, hop] : result.Hops) {
        // mtr keeps probing past the destination with higher TTLs and the destination
        // answers them all; the first repeat of an address marks the end of the route.
        if (!hop.IP.empty()) {
            if (hop.IP == lastValidIP) {
                break;
            }
            lastValidIP = hop.IP;
        }
        fmt::format_to(out, "{:<4} ", ttl);

        std::string name = !hop.Hostname.empty() ? hop.Hostname
                           : !hop.IP.empty()     ? hop.IP
                                                 : "(waiting for reply)";
        if (name.size() > kNameWidth) {
            name.resize(kNameCut);
            name += "...";
        }
        // Padded by bytes, not by fmt's display width, so the columns stay put whatever
        // bytes a name holds.
        name.resize(std::max(name.size(), kNameWidth), ' ');
        text += name;
        text += ' ';

        if (hop.Sent != 0) {
            fmt::format_to(out, "{:5.1f}% {:3d}  ", hop.LossRate, hop.Sent);
            if (hop.Received > 0) {
                fmt::format_to(out, "{:6.1f} {:6.1f} {:6.1f} {:6.1f} {:6.1f}", hop.Last, hop.Avg,
                               hop.Best, hop.Worst, hop.StdDev);
            } else {
                text += kNoReplyColumns;
            }
        }
        text += '\n';
    }
    return text;
}

}  // namespace vesk::plugin::agent
