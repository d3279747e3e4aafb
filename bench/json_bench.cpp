// The four JSON forms on typical texts, each by turns with what RapidJSON
// alone does for the same text: a bare Document::Parse for the readers, a
// bare Writer pass over the parsed document for the writers.
#include <benchmark/benchmark.h>

#include <string>

#include "bench_support.h"
#include "interleave.h"
#include "params/infer_param_json.h"
#include "params/json.h"
#include "params/train_param.h"

namespace tervix::bench {
namespace {

// Sets up four benchmarks, each giving Interleave a RapidJSON contender and a library contender to
// run in blocks of eight calls. The readers build fresh objects from the text on every call. The
// writers fill their objects once, before Interleave starts its clock, and then serialise them
// again and again. Interleave divides the summed time by the calls it asked for, so a contender
// has to make exactly n of them: 100 iterations count as 800 calls each.
constexpr int64_t kCallsPerBlock = 8;

// A parse error ends the block with false, which makes Interleave skip the benchmark with
// "bare_parse failed" instead of reporting a time for broken text.
bool BareParses(const std::string& text, int64_t calls) {
    for (int64_t i = 0; i < calls; ++i) {
        // Built and destroyed inside the loop, so the time includes allocating and freeing the
        // tree.
        rapidjson::Document document;
        document.Parse(text.c_str());
        if (document.HasParseError()) return false;
        benchmark::DoNotOptimize(document);
    }
    return true;
}

// The writers hand back a std::string; the bare pass does too.
bool BareWrites(const rapidjson::Document& document, std::string& out,
                int64_t calls) {
    for (int64_t i = 0; i < calls; ++i) {
        // A new buffer per call keeps its growth in the measured time and stops output piling up
        // from one call to the next.
        rapidjson::StringBuffer buffer;
        rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
        document.Accept(writer);
        // The explicit size saves a scan for the terminator; out keeps its capacity between calls.
        out.assign(buffer.GetString(), buffer.GetSize());
        benchmark::DoNotOptimize(out);
    }
    return true;
}

void InferRead(benchmark::State& state) {
    const std::string text(kInferText);
    Interleave(state, kCallsPerBlock,
               {{"bare_parse", [&](int64_t n) { return BareParses(text, n); }},
                {"InferParamFromJson", [&](int64_t n) {
                     for (int64_t i = 0; i < n; ++i) {
                         // Fresh objects for each call, so nothing carries over from the last read
                         // and their construction is timed, as the bare document's is.
                         InferParam param;
                         LabelList labels;
                         InferParamFromJson(text, param, labels);
                         benchmark::DoNotOptimize(param);
                         benchmark::DoNotOptimize(labels);
                     }
                     return true;
                 }}});
}

void TrainRead(benchmark::State& state) {
    const std::string text(kTrainText);
    Interleave(state, kCallsPerBlock,
               {{"bare_parse", [&](int64_t n) { return BareParses(text, n); }},
                {"TrainParamFromJson", [&](int64_t n) {
                     for (int64_t i = 0; i < n; ++i) {
                         TrainParam param;
                         LabelList labels;
                         TrainParamFromJson(text, param, labels);
                         benchmark::DoNotOptimize(param);
                         benchmark::DoNotOptimize(labels);
                     }
                     return true;
                 }}});
}

void InferWrite(benchmark::State& state) {
    rapidjson::Document document;
    // Parsed outside Interleave, so the bare writer is charged for serialising only.
    document.Parse(kInferText);
    InferParam param;
    LabelList labels;
    InferParamFromJson(kInferText, param, labels);
    // Separate strings, so neither contender inherits capacity the other has grown.
    std::string bare_out;
    std::string out;
    Interleave(state, kCallsPerBlock,
               {{"bare_write", [&](int64_t n) { return BareWrites(document, bare_out, n); }},
                {"InferParamToJson", [&](int64_t n) {
                     for (int64_t i = 0; i < n; ++i) {
                         InferParamToJson(param, labels, out);
                         benchmark::DoNotOptimize(out);
                     }
                     return true;
                 }}});
}

void TrainWrite(benchmark::State& state) {
    rapidjson::Document document;
    document.Parse(kTrainText);
    TrainParam param;
    LabelList labels;
    // Filled from the same text as document, so both writers start from the same source.
    TrainParamFromJson(kTrainText, param, labels);
    std::string bare_out;
    std::string out;
    Interleave(state, kCallsPerBlock,
               {{"bare_write", [&](int64_t n) { return BareWrites(document, bare_out, n); }},
                {"TrainParamToJson", [&](int64_t n) {
                     for (int64_t i = 0; i < n; ++i) {
                         TrainParamToJson(param, labels, out);
                         benchmark::DoNotOptimize(out);
                     }
                     return true;
                 }}});
}

}  // namespace

// Has to be called before the benchmarks are run. UseRealTime makes the library pace iterations by
// wall time, the kind Interleave sums.
void RegisterJsonBenchmarks() {
    benchmark::RegisterBenchmark("json/infer_read", InferRead)->UseRealTime();
    benchmark::RegisterBenchmark("json/infer_write", InferWrite)->UseRealTime();
    benchmark::RegisterBenchmark("json/train_read", TrainRead)->UseRealTime();
    benchmark::RegisterBenchmark("json/train_write", TrainWrite)->UseRealTime();
}

}  // namespace tervix::bench
