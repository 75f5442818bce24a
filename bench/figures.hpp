/*
 * Records benchmark figures and prints them as an aligned table: each figure is a measured value,
 * an optional reference and a target of one of four kinds. Add echoes each figure as soon as it is
 * recorded and keeps it. Print then renders every kept figure with its target and reference, marks
 * the misses and returns how many there were; the benchmark programs turn that count into their
 * exit status. formatNumber chooses the precision for both the value and the reference.
 */
#pragma once

// The table every benchmark program ends with: each figure beside its target and reference.

#include <cmath>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace vesk::bench {

enum class Target {
    None,         // reported only
    AtMost,       // value <= target
    AtLeast,      // value >= target
    RatioAtMost,  // value / reference <= target
};

struct Figure {
    std::string name;
    double value = 0;
    std::string unit;
    std::optional<double> reference;
    std::string referenceName;
    double target = 0;
    Target kind = Target::None;

    // Each kind is checked by its own rule. RatioAtMost fails when the reference is absent or not
    // positive, so no ratio is ever taken against zero. The final return false covers a value
    // outside the enumerators.
    bool Met() const {
        switch (kind) {
            case Target::None:
                return true;
            case Target::AtMost:
                return value <= target;
            case Target::AtLeast:
                return value >= target;
            case Target::RatioAtMost:
                return reference && *reference > 0 && value / *reference <= target;
        }
        return false;
    }
};

// Whole numbers under 1e9 print with no decimals (6 gives "6"); other values print by magnitude.
// For example, 123.4 gives "123", 12.34 gives "12.3", 1.2345 gives "1.23" and 0.001234 gives
// "0.00123".
inline std::string formatNumber(double value, const std::string& unit) {
    std::string number;
    if (value == std::floor(value) && std::fabs(value) < 1e9) {
        number = fmt::format("{:.0f}", value);
    } else if (std::fabs(value) >= 100) {
        number = fmt::format("{:.0f}", value);
    } else if (std::fabs(value) >= 10) {
        number = fmt::format("{:.1f}", value);
    } else {
        number = fmt::format("{:.3g}", value);
    }
    return unit.empty() ? number : number + " " + unit;
}

// Flushing at once makes the section header visible before the slow work it introduces.
inline void Section(const std::string& title) {
    std::fprintf(stdout, "== %s\n", title.c_str());
    std::fflush(stdout);
}

class Figures {
public:
    // The figure is printed as soon as it is added, so a program that fails later still shows what
    // it had measured.
    void Add(Figure figure) {
        std::fprintf(stdout, "   %s: %s\n", figure.name.c_str(),
                     formatNumber(figure.value, figure.unit).c_str());
        std::fflush(stdout);
        figures.push_back(std::move(figure));
    }

    // Prints the table; returns the number of missed targets.
    int Print() const {
        int missed = 0;
        std::fprintf(stdout, "\n%-64s %14s %-14s %s\n", "figure", "measured", "target",
                     "reference");
        for (const auto& f : figures) {
            std::string target;
            switch (f.kind) {
                case Target::None:
                    target = "-";
                    break;
                case Target::AtMost:
                    target = "<= " + formatNumber(f.target, f.unit);
                    break;
                case Target::AtLeast:
                    target = ">= " + formatNumber(f.target, f.unit);
                    break;
                case Target::RatioAtMost:
                    // A ratio target is shown as a multiple of the reference; for example, target
                    // 1.2 prints "<= 1.2x ref".
                    target = fmt::format("<= {}x ref", f.target);
                    break;
            }
            std::string reference = "-";
            if (f.reference) {
                reference = formatNumber(*f.reference, f.unit);
                // The ratio is appended only for ratio targets and for figures with no target. For
                // example, value 3 with reference 2 in ms prints "2 ms (ratio 1.50)".
                if (*f.reference > 0 && (f.kind == Target::RatioAtMost || f.kind == Target::None)) {
                    reference += fmt::format(" (ratio {:.2f})", f.value / *f.reference);
                }
                if (!f.referenceName.empty()) {
                    reference += " " + f.referenceName;
                }
            }
            bool met = f.Met();
            // Each figure whose Met() is false adds one to the count that Print returns.
            missed += met ? 0 : 1;
            std::fprintf(stdout, "%-64s %14s %-14s %s%s\n", f.name.c_str(),
                         formatNumber(f.value, f.unit).c_str(), target.c_str(), reference.c_str(),
                         met ? "" : "   << MISSED");
        }
        std::fflush(stdout);
        return missed;
    }

private:
    std::vector<Figure> figures;
};

}  // namespace vesk::bench
