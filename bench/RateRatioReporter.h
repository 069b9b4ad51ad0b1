// The console table of a Google benchmark run, then a summary of some of its
// benchmarks' rates (items per second), each benchmark found by a part of its
// name; the summary gets the rates in the order of the names.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

class RateRatioReporter : public benchmark::ConsoleReporter {
public:
    using Summary = std::function<void(const std::vector<double>& rates)>;

    RateRatioReporter(std::vector<std::string> names, Summary summary)
        // Colours only on a terminal.
        : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular),
          m_names(std::move(names)),
          m_rates(m_names.size(), 0.0),
          m_summary(std::move(summary))
    {
    }

    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs) {
            if (run.error_occurred || run.run_type != Run::RT_Iteration)
                continue;
            const double rate =
                run.counters.count("items_per_second") ? double(run.counters.at("items_per_second")) : 0;
            for (size_t i = 0; i < m_names.size(); ++i)
                if (run.benchmark_name().find(m_names[i]) != std::string::npos) {
                    m_rates[i] = rate;
                    break;
                }
        }
    }

    void Finalize() override
    {
        ConsoleReporter::Finalize();
        for (const double rate : m_rates)
            if (rate <= 0) {
                std::printf("no ratio: a benchmark failed\n");
                return;
            }
        m_summary(m_rates);
    }

private:
    const std::vector<std::string> m_names;
    std::vector<double> m_rates;
    const Summary m_summary;
};
