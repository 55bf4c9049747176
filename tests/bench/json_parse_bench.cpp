// Parse throughput of the portable JSON reader against QJsonDocument and nlohmann::json on one
// large, generated chat history page (the shape the history loading reads). Run by hand:
//   json_parse_bench [--benchmark_min_time=2]
// Prints MB/s per reader and, at the end, the reader's speed relative to the other two.

#include "windows_json.h"

#include <QByteArray>
#include <QJsonDocument>
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <map>
#include <random>
#include <string>

namespace {

// About 6 MB: 12000 messages with nested authors, replies and attachments, escaped and raw
// UTF-8 text, integers, fractions and exponents.
std::string makeHistoryPage() {
    // The fixed seed makes the generator, and so the page, identical on every run, so throughput
    // from separate runs is measured on the same input.
    std::mt19937 random(20261214);
    const char* words[] = {"ol\\u00e1",    "pedido",      "nota fiscal",    "boleto",
                           "\\u00f3timo",  "obrigado",    "atendimento",    "segunda",
                           "tr\\u00eas",   "caf\xC3\xA9", "\\ud83d\\ude00", "\\\"ok\\\"",
                           "linha\\nnova", "R$ 10,50",    "tudo bem?",      "a\\/b"};
    // Five names, indexed by `% 5` in three places below; a sixth name would go unused unless
    // those moduli change too.
    const char* names[] = {"Ana Souza", "Bruno Lima", "Carla Dias", "Jo\\u00e3o Pereira",
                           "M\xC3\xA1rcia Alves"};
    std::string out;
    // 7 << 20 bytes is above the page's size, so the appends below should not need to grow the
    // buffer.
    out.reserve(7 << 20);
    out += "{\"status\":0,\"data\":{\"has_more\":true,\"count\":12000,\"messages\":[";
    for (int i = 0; i < 12000; ++i) {
        // The comma goes before every element but the first, so the array never ends with a
        // trailing comma.
        if (i)
            out += ',';
        const int user = 1000 + static_cast<int>(random() % 50);
        out += "\n  {\"id\":\"" + std::to_string(1'000'000 + i) + "\",\"user_id\":" + std::to_string(user);
        out += ",\"senderName\":\"" + std::string(names[random() % 5]) + "\"";
        // Day 10..27, hour 10..21 and minute 10..59, always two digits, so no zero padding is
        // needed; for i = 0 this gives "2026-12-10 10:10:00".
        out += ",\"datetime\":\"2026-12-" + std::to_string(10 + i % 18) + " " + std::to_string(10 + i % 12) +
               ":" + std::to_string(10 + i % 50) + ":00\"";
        out += ",\"content\":\"";
        const int count = 4 + static_cast<int>(random() % 30);
        for (int w = 0; w < count; ++w) {
            if (w)
                out += ' ';
            out += words[random() % 16];
        }
        out += "\",\"is_read\":" + std::string(random() % 2 ? "true" : "false");
        // Score is integer plus fraction, e.g. 437 and 7 give "437.7"; weight is e.g. 3 giving
        // "3.5e-3", so every message exercises exponent parsing.
        out += ",\"read_datetime\":null,\"score\":" + std::to_string(random() % 1000) + "." +
               std::to_string(random() % 100) + ",\"weight\":" + std::to_string(random() % 9 + 1) + ".5e-3";
        out += ",\"author\":{\"id\":" + std::to_string(user) + ",\"name\":\"" + names[user % 5] +
               "\",\"email\":\"user" + std::to_string(user) +
               "@example.com\",\"roles\":[\"agent\",\"admin\"]}";
        // Every fifth message gets a nested reply and every seventh an attachment array (i = 0
        // gets both), so object shapes vary through the page.
        if (i % 5 == 0) {
            out += ",\"ref_msg\":{\"id\":" + std::to_string(1'000'000 + i - 3) +
                   ",\"content\":\"resposta \\u00e0 mensagem anterior\",\"author\":{\"name\":\"" +
                   names[i % 5] + "\"}}";
        }
        if (i % 7 == 0) {
            out +=
                ",\"attachments\":[{\"id\":" + std::to_string(50000 + i) +
                ",\"messageId\":" + std::to_string(1'000'000 + i) + ",\"name\":\"foto-" + std::to_string(i) +
                ".jpg\",\"mimeType\":\"image/jpeg\",\"size\":" + std::to_string(20000 + random() % 900000) +
                ",\"url\":\"https:\\/\\/cdn.example.com\\/files\\/" + std::to_string(i) + "\"}]";
        }
        out += '}';
    }
    // Closes the messages array, the data object and the outer object.
    out += "\n]}}";
    return out;
}

// The page is built once, on first use, and shared by all three benchmarks and main, so generating
// it never falls inside a timed loop.
const std::string& page() {
    static const std::string text = makeHistoryPage();
    return text;
}

void BM_KaltoParseDocument(benchmark::State& state) {
    const std::string& text = page();
    for (auto _ : state) {
        // The result is built and destroyed each iteration, so freeing the tree is timed as well;
        // DoNotOptimize stops the compiler dropping the parse.
        kalto::windows_json::Value value = kalto::windows_json::parseDocument(text);
        benchmark::DoNotOptimize(value);
    }
    // Bytes processed = iterations × page size, from which the console derives a bytes-per-second
    // column.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}

void BM_QJsonDocumentFromJson(benchmark::State& state) {
    const std::string& text = page();
    // fromRawData wraps the string's buffer without copying, so no copy is timed; the static page
    // outlives `bytes`.
    const QByteArray bytes = QByteArray::fromRawData(text.data(), static_cast<qsizetype>(text.size()));
    for (auto _ : state) {
        QJsonParseError error;
        QJsonDocument document = QJsonDocument::fromJson(bytes, &error);
        // A rejected page marks the run as failed, and the reporter then leaves it out of the
        // ratios.
        if (error.error != QJsonParseError::NoError)
            state.SkipWithError("QJsonDocument rejected the page");
        benchmark::DoNotOptimize(document);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}

void BM_NlohmannParse(benchmark::State& state) {
    const std::string& text = page();
    for (auto _ : state) {
        nlohmann::json document = nlohmann::json::parse(text.begin(), text.end());
        benchmark::DoNotOptimize(document);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}

BENCHMARK(BM_KaltoParseDocument)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QJsonDocumentFromJson)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NlohmannParse)->Unit(benchmark::kMillisecond);

// Console output as usual, and the time per iteration kept for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            // Only error-free iteration runs are kept, not aggregate rows; seconds per iteration =
            // accumulated real time / iterations.
            if (!run.error_occurred && run.run_type == Run::RT_Iteration)
                seconds[run.benchmark_name()] =
                    run.real_accumulated_time / static_cast<double>(run.iterations);
        }
        // Forwarding keeps the usual console table.
        ConsoleReporter::ReportRuns(runs);
    }
    // main looks these up by the benchmark function names.
    std::map<std::string, double> seconds;
};

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // Unknown flags end the program with status 1 before anything runs.
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    std::printf("History page: %.2f MB\n", static_cast<double>(page().size()) / 1e6);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const auto& s = reporter.seconds;
    const auto mbps = [&](const char* name) {
        const auto it = s.find(name);
        // MB/s = page MB / seconds per iteration, e.g. 6 MB at 0.02 s gives 300; a missing or
        // non-positive time yields 0, which the ratio lines treat as absent.
        return it == s.end() || it->second <= 0 ? 0.0 : static_cast<double>(page().size()) / 1e6 / it->second;
    };
    const double kalto = mbps("BM_KaltoParseDocument");
    const double qt = mbps("BM_QJsonDocumentFromJson");
    const double nlohmann = mbps("BM_NlohmannParse");
    std::printf("\nparseDocument %.1f MB/s, QJsonDocument %.1f MB/s, nlohmann::json %.1f MB/s\n", kalto, qt,
                nlohmann);
    // Printed only with a nonzero divisor; a ratio above 1 means parseDocument is faster.
    if (qt > 0)
        std::printf("parseDocument / QJsonDocument = %.2fx\n", kalto / qt);
    if (nlohmann > 0)
        std::printf("parseDocument / nlohmann::json = %.2fx\n", kalto / nlohmann);
    benchmark::Shutdown();
    return 0;
}
