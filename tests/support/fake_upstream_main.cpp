// fake-upstream: the test upstream as a program, for tests driven from outside.
//
//   fake-upstream --scenario FILE [--log FILE] [--host HOST] [--port PORT]
//
// The scenario is JSON: {"responses": [ ... ]} (or the list alone). Each response:
//   "path"             only for this path (without query); absent: any path
//   "repeat"           true: never used up
//   "status"           default 200
//   "headers"          {"name": "value", ...} or [["name", "value"], ...]
//   "json"             a JSON value sent as the body (content-type application/json)
//   "body"             the body as text
//   "sse"              a list of pieces sent as an event stream, each {"delay_ms": N} plus
//                      "data" (sent as "data: <data>\n\n"), "event" with "data", or "raw"
//                      (sent as it stands)
//   "drop_after_bytes" cut the connection after this many body bytes
//   "head_delay_ms"    wait this long before the head
//   "never_answer"     true: no answer at all
// Requests are matched to the first unused response whose path fits. Each request received is
// appended to the log file as one JSON line: method, target, path, headers (a list of
// [name, value] pairs in order), body. A request whose answer was cut off because its client
// went away is logged as a line {"abandoned": N}, N the count so far. The bound port is printed
// on standard output; the program runs until SIGINT or SIGTERM.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <pthread.h>
#include <sstream>
#include <string>

#include "core/http/sse.hpp"
#include "core/json/parse.hpp"
#include "core/json/write.hpp"
#include "support/fake_upstream.hpp"

namespace json = vorn::core::json;
using vorn::test::FakeUpstream;
using vorn::test::ScriptedResponse;
using vorn::test::StreamPiece;

namespace {

int usage() {
    std::cerr << "usage: fake-upstream --scenario FILE [--log FILE] [--host HOST] [--port PORT]\n";
    return 2;
}

std::chrono::milliseconds millis(const json::Value& v, std::string_view key) {
    const auto* f = v.find(key);
    if (!f) return std::chrono::milliseconds(0);
    return std::chrono::milliseconds(static_cast<long long>(f->as_u64().value_or(0)));
}

vorn::core::Result<ScriptedResponse> read_response(const json::Value& v) {
    if (!v.is_object()) return vorn::core::fail("each response must be a JSON object");
    ScriptedResponse r;
    if (const auto* p = v.get_string("path")) r.path = *p;
    if (const auto* f = v.find("repeat"); f && f->is_bool()) r.repeat = f->as_bool();
    if (const auto* f = v.find("status")) r.status = static_cast<int>(f->as_u64().value_or(200));
    if (const auto* h = v.find("headers")) {
        if (const auto* obj = h->if_object()) {
            for (const auto& m : *obj) r.headers.add(m.key, std::string(m.value.string_or("")));
        } else if (const auto* arr = h->if_array()) {
            for (const auto& pair : *arr) {
                const auto* p = pair.if_array();
                if (!p || p->size() != 2) return vorn::core::fail("a header must be a [name, value] pair");
                r.headers.add(std::string((*p)[0].string_or("")), std::string((*p)[1].string_or("")));
            }
        }
    }
    if (const auto* j = v.find("json")) {
        r.body = json::write(*j);
        if (!r.headers.contains("content-type")) r.headers.add("content-type", "application/json");
    }
    if (const auto* b = v.get_string("body")) r.body = *b;
    if (const auto* s = v.find("sse")) {
        const auto* arr = s->if_array();
        if (!arr) return vorn::core::fail("\"sse\" must be a list");
        std::vector<StreamPiece> pieces;
        for (const auto& item : *arr) {
            StreamPiece piece;
            piece.delay = millis(item, "delay_ms");
            if (const auto* raw = item.get_string("raw")) piece.bytes = *raw;
            else if (const auto* data = item.find("data"))
                piece.bytes = vorn::core::http::sse_event(item.find("event") ? item.find("event")->string_or("") : "",
                                                          data->is_string() ? data->as_string() : json::write(*data));
            pieces.push_back(std::move(piece));
        }
        r.pieces = std::move(pieces);
        if (!r.headers.contains("content-type")) r.headers.add("content-type", "text/event-stream");
    }
    if (const auto* d = v.find("drop_after_bytes")) r.drop_after = static_cast<std::size_t>(d->as_u64().value_or(0));
    r.head_delay = millis(v, "head_delay_ms");
    if (const auto* f = v.find("never_answer"); f && f->is_bool()) r.never_answer = f->as_bool();
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    std::string scenario_path, log_path, host = "127.0.0.1";
    unsigned long port = 0;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
        const char* v = nullptr;
        if (arg == "--scenario" && (v = value())) scenario_path = v;
        else if (arg == "--log" && (v = value())) log_path = v;
        else if (arg == "--host" && (v = value())) host = v;
        else if (arg == "--port" && (v = value())) {
            char* end = nullptr;
            port = std::strtoul(v, &end, 10);
            if (!*v || *end) return usage();
        }
        else return usage();
    }
    if (scenario_path.empty() || port > 65535) return usage();

    std::ifstream in(scenario_path, std::ios::binary);
    if (!in) {
        std::cerr << "fake-upstream: cannot read " << scenario_path << "\n";
        return 1;
    }
    std::stringstream text;
    text << in.rdbuf();
    auto scenario = json::parse_value(text.str());
    if (!scenario) {
        std::cerr << "fake-upstream: " << scenario_path << ": " << scenario.error().message << "\n";
        return 1;
    }
    const json::Value* list = scenario->is_array() ? &*scenario : scenario->find("responses");
    if (!list || !list->is_array()) {
        std::cerr << "fake-upstream: the scenario needs a \"responses\" list\n";
        return 1;
    }

    // Signals are taken by sigwait below, so block them before any thread starts.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    std::ofstream log;
    std::mutex log_mutex;
    if (!log_path.empty()) {
        log.open(log_path, std::ios::binary | std::ios::app);
        if (!log) {
            std::cerr << "fake-upstream: cannot write " << log_path << "\n";
            return 1;
        }
    }

    try {
        FakeUpstream upstream;
        upstream.stop();
        for (const auto& item : list->as_array()) {
            auto r = read_response(item);
            if (!r) {
                std::cerr << "fake-upstream: " << r.error().message << "\n";
                return 1;
            }
            upstream.push(std::move(*r));
        }
        if (log.is_open()) {
            upstream.on_request([&](const vorn::test::RecordedRequest& req) {
                json::Value line = json::Value::object();
                line.set("method", req.method);
                line.set("target", req.target);
                line.set("path", req.path);
                json::Value headers = json::Value::array();
                for (const auto& h : req.headers) {
                    json::Value pair = json::Value::array();
                    pair.push(h.name);
                    pair.push(h.value);
                    headers.push(std::move(pair));
                }
                line.set("headers", std::move(headers));
                line.set("body", req.body);
                std::lock_guard lock(log_mutex);
                log << json::write(line) << '\n';
                log.flush();
            });
        }
        upstream.start(host, static_cast<std::uint16_t>(port));
        std::cout << upstream.port() << std::endl;
        // Wait for the stop signal, noting abandoned requests in the log as they happen.
        std::size_t abandoned = 0;
        const timespec tick{0, 20'000'000};
        while (sigtimedwait(&signals, nullptr, &tick) < 0) {
            if (!log.is_open()) continue;
            std::size_t now = upstream.abandoned();
            if (now == abandoned) continue;
            abandoned = now;
            json::Value line = json::Value::object();
            line.set("abandoned", static_cast<std::uint64_t>(abandoned));
            std::lock_guard lock(log_mutex);
            log << json::write(line) << '\n';
            log.flush();
        }
    } catch (const std::exception& e) {
        std::cerr << "fake-upstream: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
