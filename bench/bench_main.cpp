// Runs every benchmark next to its baseline, measures the peak memory of a
// parameter write in a process of its own, and prints one table of ratios
// and targets on the standard output. Google Benchmark's own report goes to
// the standard error, and its flags work as usual; with
// --benchmark_repetitions=N the table takes the median of each figure, and
// of each ratio within a repetition. --no_memory leaves out the probes.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "bench_support.h"

// Control runs from main, which registers the benchmark groups, into the benchmark library, which
// hands each finished run to TableReporter. The reporter files samples and errors by function name
// and thread count, and PrintTable queries it once the runs are over. The strings passed there
// must therefore match the registered benchmark and counter names, or the row turns into a "no
// data" row. Table buffers its rows until Print, and the memory probes run as child processes
// while it is being filled, so the work folder must still exist then.
extern char** environ;

namespace tervix::bench {
namespace {

// The figures of one repetition, kept whole so that a ratio can be taken between counters measured
// together.
struct Sample {
    double ns_per_op;   // wall time of one pass
    double per_second;  // passes per second, all threads together
    std::map<std::string, double> counters;
};

// Takes its argument by value because it sorts it. An even count gives the upper of the two middle
// values, so {1, 2, 3, 4} yields 3. The vector must not be empty.
double MedianOf(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Keeps every repetition of every run, keyed by name and thread count.
class TableReporter : public benchmark::ConsoleReporter {
public:
    TableReporter() : ConsoleReporter(OO_Tabular) {}

    // Adds to what earlier calls stored, so samples build up over all repetitions and over
    // separate RunSpecifiedBenchmarks calls.
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            // With repetitions the library also reports aggregates such as mean and standard
            // deviation; counted as samples, they would distort the medians.
            if (run.run_type != Run::RT_Iteration) continue;
            const Key key{run.run_name.function_name, run.threads};
            // A failed run leaves only its message, the latest one per key, and adds no sample.
            if (run.error_occurred) {
                errors_[key] = run.error_message;
                continue;
            }
            // The adjusted time is per iteration and in the run's own unit, so the multiplier
            // brings it back to seconds: 2.5 ms / 1e3 = 0.0025 s, stored as 2.5e6 ns.
            const double seconds = run.GetAdjustedRealTime() /
                                   benchmark::GetTimeUnitMultiplier(run.time_unit);
            Sample sample{seconds * 1e9, seconds > 0 ? 1 / seconds : 0, {}};
            for (const auto& counter : run.counters) {
                sample.counters[counter.first] = counter.second;
            }
            // A benchmark that counts its items reports a rate of its own, which replaces the
            // plain inverse of the pass time.
            auto rate = sample.counters.find("items_per_second");
            if (rate != sample.counters.end()) sample.per_second = rate->second;
            samples_[key].push_back(sample);
        }
        ConsoleReporter::ReportRuns(runs);
    }

    // Medians over the repetitions: of a whole pass, of passes per second,
    // of one contender's time (a counter), of the ratio of two contenders
    // taken within each repetition.
    std::optional<double> NsPerOp(const std::string& name, int64_t threads = 1) const {
        return Median(name, threads, [](const Sample& s) { return s.ns_per_op; });
    }
    std::optional<double> PerSecond(const std::string& name, int64_t threads) const {
        return Median(name, threads, [](const Sample& s) { return s.per_second; });
    }
    std::optional<double> Counter(const std::string& name,
                                  const std::string& counter) const {
        return Median(name, 1, [&](const Sample& s) { return Get(s, counter); });
    }
    std::optional<double> Ratio(const std::string& name, const std::string& a,
                                const std::string& b) const {
        // Divides within each repetition before taking the median, so a slow spell that hits both
        // contenders cancels out. The result can differ from the quotient of the two medians:
        // pairs 10/5, 20/40 and 30/20 give ratios 2, 0.5 and 1.5, median 1.5, while both medians
        // are 20.
        return Median(name, 1, [&](const Sample& s) {
            const double below = Get(s, b);
            return below > 0 ? Get(s, a) / below : -1;
        });
    }

    std::string Error(const std::string& name, int64_t threads = 1) const {
        auto found = errors_.find(Key{name, threads});
        return found == errors_.end() ? std::string() : found->second;
    }

private:
    using Key = std::pair<std::string, int64_t>;

    // Returns -1 for an absent counter, which Median takes as a sign that the figure is
    // unavailable.
    static double Get(const Sample& sample, const std::string& counter) {
        auto found = sample.counters.find(counter);
        return found == sample.counters.end() ? -1 : found->second;
    }

    template <class Pick>
    std::optional<double> Median(const std::string& name, int64_t threads,
                                 Pick pick) const {
        auto found = samples_.find(Key{name, threads});
        if (found == samples_.end()) return std::nullopt;
        std::vector<double> values;
        for (const Sample& sample : found->second) {
            const double value = pick(sample);
            // One negative pick voids the whole figure, so a median is never taken over only part
            // of the repetitions. Zero is accepted.
            if (value < 0) return std::nullopt;
            values.push_back(value);
        }
        if (values.empty()) return std::nullopt;
        return MedianOf(values);
    }

    std::map<Key, std::vector<Sample>> samples_;
    std::map<Key, std::string> errors_;
};

// The format must hold exactly one conversion for a double; text beyond 63 characters is cut off.
std::string Format(const char* format, double value) {
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

std::string Duration(double ns) {
    if (ns < 1e3) return Format("%.1f ns", ns);
    if (ns < 1e6) return Format("%.2f us", ns / 1e3);
    if (ns < 1e9) return Format("%.2f ms", ns / 1e6);
    return Format("%.2f s", ns / 1e9);
}

std::string Rate(double per_second) {
    return Format("%.2f M calls/s", per_second / 1e6);
}

std::string Mebibytes(double kib) { return Format("%.1f MiB", kib / 1024); }

struct Row {
    std::string measure;
    std::string result;
    std::string baseline;
    std::string ratio;
    std::string target;
    std::string verdict;
};

// Collects finished rows of text. It holds the reporter by reference, so the reporter must outlive
// it.
class Table {
public:
    explicit Table(const TableReporter& runs) : runs_(runs) {}

    // Two contenders of one interleaved benchmark; the ratio is
    // subject / baseline.
    void Contest(const std::string& measure, const std::string& name,
                 const std::string& subject, const std::string& baseline,
                 double target) {
        auto ours = runs_.Counter(name, subject);
        auto base = runs_.Counter(name, baseline);
        // The ratio comes from the paired repetitions, so it need not equal the quotient of the
        // two durations printed beside it.
        auto ratio = runs_.Ratio(name, subject, baseline);
        if (!ours || !base || !ratio) return Missing(measure, name, name, 1);
        Add(measure, Duration(*ours), Duration(*base), *ratio, target);
    }

    // A benchmark of its own against a contender of an interleaved one.
    void Apart(const std::string& measure, const std::string& name,
               const std::string& base_name, const std::string& baseline) {
        auto ours = runs_.NsPerOp(name);
        auto base = runs_.Counter(base_name, baseline);
        if (!ours || !base) return Missing(measure, name, base_name, 1);
        // The two figures come from different benchmarks and share no repetitions, so here the
        // ratio is a quotient of medians. A target of 0 leaves the target and verdict cells empty.
        Add(measure, Duration(*ours), Duration(*base), *ours / *base, 0);
    }

    // Throughput at a thread count; the ratio is how much slower ours is.
    void Rates(const std::string& measure, const std::string& name,
               const std::string& base_name, int64_t threads, double target) {
        auto ours = runs_.PerSecond(name, threads);
        auto base = runs_.PerSecond(base_name, threads);
        if (!ours || !base) return Missing(measure, name, base_name, threads);
        // The division is turned round because higher rates are better: 20 M against a baseline of
        // 30 M gives 1.50x, and a larger ratio still means slower, as the target comparison in Add
        // expects.
        Add(measure, Rate(*ours), Rate(*base), *base / *ours, target);
    }

    // A verdict comes either from target, when it is above 0, or from met, where 1 and 0 state it
    // outright and -1 leaves it open. An explicit met wins over the comparison, and with neither
    // given the row is only informative.
    void Add(const std::string& measure, const std::string& result,
             const std::string& baseline, double ratio, double target,
             const std::string& target_text = std::string(), int met = -1) {
        Row row{measure, result, baseline,
                Format(ratio < 100 ? "%.2fx" : "%.0fx", ratio), target_text, ""};
        if (target > 0) {
            if (row.target.empty()) row.target = Format("<= %.1fx", target);
            // Compares the unrounded ratio, so 1.504 against a target of 1.5 is shown as 1.50x and
            // still marked MISSED. Equality counts as met.
            if (met < 0) met = ratio <= target ? 1 : 0;
        }
        if (met >= 0) row.verdict = met ? "met" : "MISSED";
        rows_.push_back(row);
    }

    void Plain(const Row& row) { rows_.push_back(row); }

    void Print() const {
        std::printf("| Measure | Result | Baseline | Ratio | Target | Verdict |\n");
        std::printf("|---|---|---|---|---|---|\n");
        for (const Row& row : rows_) {
            std::printf("| %s | %s | %s | %s | %s | %s |\n", row.measure.c_str(),
                        row.result.c_str(), row.baseline.c_str(), row.ratio.c_str(),
                        row.target.c_str(), row.verdict.c_str());
        }
        std::fflush(stdout);
    }

private:
    // Looks for a reason first under the subject's name, then under the baseline's. With no error
    // recorded for either, the row says "not run", as happens for benchmarks left out by a filter.
    void Missing(const std::string& measure, const std::string& name,
                 const std::string& base_name, int64_t threads) {
        std::string why = runs_.Error(name, threads);
        if (why.empty()) why = runs_.Error(base_name, threads);
        if (why.empty()) why = "not run";
        rows_.push_back(Row{measure, "-", "-", "-", "", "no data: " + why});
    }

    const TableReporter& runs_;
    std::vector<Row> rows_;
};

// The probe lies beside this program.
std::string ProbePath() {
    char self[PATH_MAX];
    // readlink does not terminate the string, so the path is built from the returned length.
    ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0) return "tervix_bench_memory";
    std::string path(self, static_cast<size_t>(length));
    // Keeps everything up to and including the last slash: /opt/b/main becomes /opt/b/ plus the
    // probe's name.
    return path.substr(0, path.rfind('/') + 1) + "tervix_bench_memory";
}

// The probe's peak resident size in KiB, as it prints it, or nothing when
// it failed.
std::optional<double> PeakKib(const std::vector<std::string>& args) {
    std::string program = ProbePath();
    std::vector<char*> argv{program.data()};
    // posix_spawn wants pointers to mutable characters, so the arguments are copied. The copies
    // must stay alive and unresized until the spawn, since argv points into them.
    std::vector<std::string> copies(args);
    for (std::string& arg : copies) argv.push_back(arg.data());
    argv.push_back(nullptr);

    int channel[2];
    if (pipe(channel) != 0) return std::nullopt;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // These actions run in the child in the order added: its standard output must become the
    // pipe's write end before the original descriptors are closed.
    posix_spawn_file_actions_adddup2(&actions, channel[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, channel[0]);
    posix_spawn_file_actions_addclose(&actions, channel[1]);
    pid_t child = 0;
    const int spawned = posix_spawn(&child, program.c_str(), &actions, nullptr,
                                    argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent has to drop its own write end before reading; while it stayed open, the loop
    // below would never see end of file.
    close(channel[1]);
    std::string output;
    char buffer[64];
    ssize_t got = 0;
    // Drains the pipe before waiting for the child, which could otherwise block on a full pipe and
    // never exit.
    while (spawned == 0 && (got = read(channel[0], buffer, sizeof buffer)) > 0) {
        output.append(buffer, static_cast<size_t>(got));
    }
    close(channel[0]);
    if (spawned != 0) return std::nullopt;
    int status = 0;
    // Reaps the child, and discards its output if it was killed by a signal or exited with a
    // non-zero status.
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
        return std::nullopt;
    }
    char* end = nullptr;
    const double kib = std::strtod(output.c_str(), &end);
    // When strtod finds no number it leaves end at the start of the text.
    if (end == output.c_str() || kib <= 0) return std::nullopt;
    return kib;
}

void MemoryRows(Table& table) {
    constexpr uint64_t kGiB = 1ull << 30;
    const std::string small = WorkPath("memory_8KiB.caffe");
    const std::string large = WorkPath("memory_1GiB.caffe");
    const std::string naive = WorkPath("memory_naive_1GiB.caffe");
    std::optional<double> idle, small_peak, large_peak, naive_peak;
    // The chain stops at the first file that cannot be written, and then no probe runs and all
    // four peaks stay empty.
    if (!WorkDir().empty() && WriteModelFile(small, "CAFFE", kInferText, 8192) &&
        WriteModelFile(large, "CAFFE", kInferText, kGiB) &&
        WriteModelFile(naive, "CAFFE", kInferText, kGiB)) {
        idle = PeakKib({"idle"});
        small_peak = PeakKib({"write", small});
        large_peak = PeakKib({"write", large});
        naive_peak = PeakKib({"naive", naive});
    }
    if (small_peak && large_peak) {
        // Peaks are in KiB, so the limits are 8 MiB in all and 1 MiB of growth between the two
        // sizes. Peaks of 5000 and 4200 pass: 5000 is below 8192 and the difference of 800 is
        // below 1024.
        const bool met = *large_peak < 8 * 1024 && *large_peak - *small_peak < 1024;
        table.Add("Peak memory of a write, 1 GiB file vs 8 KiB file",
                  Mebibytes(*large_peak), Mebibytes(*small_peak),
                  *large_peak / *small_peak, 0, "< 8 MiB, flat", met ? 1 : 0);
    } else {
        table.Plain(Row{"Peak memory of a write, 1 GiB file vs 8 KiB file", "-",
                        "-", "-", "< 8 MiB, flat", "no data: the probe failed"});
    }
    if (naive_peak && large_peak) {
        table.Add("Peak memory, naive rewrite of 1 GiB vs in place",
                  Mebibytes(*naive_peak), Mebibytes(*large_peak),
                  *naive_peak / *large_peak, 0);
    }
    if (idle) {
        table.Plain(Row{"Peak memory of the probe process doing nothing",
                        Mebibytes(*idle), "", "", "", ""});
    }
}

void PrintTable(const TableReporter& runs, bool memory) {
    Table table(runs);
    table.Contest("Forwarded Tervix_Cls_Infer vs lock + map look-up + call",
                  "dispatch/one_thread", "forwarded", "floor", 1.5);
    table.Contest("Forwarded Tervix_Cls_Infer vs direct call through a pointer",
                  "dispatch/one_thread", "forwarded", "direct", 0);
    for (int threads : {2, 4, 8}) {
        // The thread count reaches Format as a double, hence %.0f. The counts stay within
        // kMaxThreads.
        table.Rates(Format("Forwarded calls/s in total, %.0f threads, vs floor",
                           threads),
                    "dispatch/forwarded", "dispatch/floor", threads, 0);
    }
    table.Contest("Parameter read, CAFFE file vs bare I/O", "read", "export_CAFFE",
                  "bare_io_CAFFE", 1.3);
    table.Contest("Parameter read, TORCH file vs bare I/O", "read", "export_TORCH",
                  "bare_io_TORCH", 1.3);
    table.Contest("Parameter write in place, 64 MiB vs 8 KiB", "write/in_place",
                  "64MiB", "8KiB", 1.5);
    table.Contest("Parameter write in place, 1 GiB vs 8 KiB", "write/in_place",
                  "1GiB", "8KiB", 1.5);
    struct Size {
        const char* label;
        const char* name;
    };
    for (Size size : {Size{"8 KiB", "8KiB"}, Size{"64 MiB", "64MiB"},
                      Size{"1 GiB", "1GiB"}}) {
        // size.name serves twice: as the ending of the naive benchmark's name and as the counter's
        // name within write/in_place.
        table.Apart(std::string("Naive whole-file rewrite vs in-place write, ") +
                        size.label,
                    std::string("write/naive/") + size.name, "write/in_place",
                    size.name);
    }
    table.Contest("InferParamFromJson vs bare Document::Parse", "json/infer_read",
                  "InferParamFromJson", "bare_parse", 1.5);
    table.Contest("TrainParamFromJson vs bare Document::Parse", "json/train_read",
                  "TrainParamFromJson", "bare_parse", 1.5);
    table.Contest("InferParamToJson vs bare Writer pass", "json/infer_write",
                  "InferParamToJson", "bare_write", 0);
    table.Contest("TrainParamToJson vs bare Writer pass", "json/train_write",
                  "TrainParamToJson", "bare_write", 0);
    if (memory) MemoryRows(table);
    table.Print();
}

// Matches by prefix, so "--benchmark_filter" also finds "--benchmark_filter=read".
bool HasFlag(int argc, char** argv, const char* flag) {
    const size_t length = std::strlen(flag);
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], flag, length) == 0) return true;
    }
    return false;
}

}  // namespace
}  // namespace tervix::bench

int main(int argc, char** argv) {
    using namespace tervix::bench;
    bool memory = true;
    int kept = 1;
    // Removes the program's own flag by shifting the others down; left in place, it would be
    // reported as unrecognized and end the program.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--no_memory") == 0) {
            memory = false;
        } else {
            argv[kept++] = argv[i];
        }
    }
    argc = kept;
    // Both flags are looked up before Initialize, which takes the flags it recognizes out of argv.
    const bool listing = HasFlag(argc, argv, "--benchmark_list_tests");
    const bool filtered = HasFlag(argc, argv, "--benchmark_filter");
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

    SetUp();
    RegisterDispatchBenchmarks();
    RegisterParamFileBenchmarks();
    RegisterJsonBenchmarks();
    RegisterNaiveWriteBenchmarks();

    TableReporter reporter;
    // Keeps the library's report off the standard output, which is reserved for the table.
    reporter.SetOutputStream(&std::cerr);
    reporter.SetErrorStream(&std::cerr);
    // A pattern passed in the call takes the place of --benchmark_filter, so a filtered run must
    // use the form without one.
    if (filtered || listing) {
        benchmark::RunSpecifiedBenchmarks(&reporter);
    } else {
        // The naive rewrites last and on their own: they leave the disk busy
        // for a while, and must not be shuffled in among the writes in place.
        benchmark::RunSpecifiedBenchmarks(&reporter, "-^write/naive/");
        // The leading minus in the call above inverts its pattern, so the two calls together run
        // each benchmark once, into the same reporter.
        benchmark::RunSpecifiedBenchmarks(&reporter, "^write/naive/");
    }
    // Listing runs nothing, so there would be no samples to tabulate. The table must come before
    // TearDown, as the memory rows write files into the work folder.
    if (!listing) PrintTable(reporter, memory);

    TearDown();
    benchmark::Shutdown();
    return 0;
}
