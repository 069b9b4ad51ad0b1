// The console table of a Google benchmark run, then a summary of two of its
// benchmarks' rates (items per second): the baseline's and the subject's,
// each found by a part of its name.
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
    using Summary = std::function<void(double baselineRate, double subjectRate)>;

    RateRatioReporter(std::string baseline, std::string subject, Summary summary)
        // Colours only on a terminal.
        : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular),
          m_baselineName(std::move(baseline)),
          m_subjectName(std::move(subject)),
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
            if (run.benchmark_name().find(m_baselineName) != std::string::npos)
                m_baseline = rate;
            else if (run.benchmark_name().find(m_subjectName) != std::string::npos)
                m_subject = rate;
        }
    }

    void Finalize() override
    {
        ConsoleReporter::Finalize();
        if (m_baseline <= 0 || m_subject <= 0)
            std::printf("no ratio: a benchmark failed\n");
        else
            m_summary(m_baseline, m_subject);
    }

private:
    const std::string m_baselineName;
    const std::string m_subjectName;
    const Summary m_summary;
    double m_baseline = 0;
    double m_subject = 0;
};
