/*
 * Exercises tracing end to end, from the macros and PlatTrace calls drivers use to the recorder,
 * the file sink and the subscribers. The trace state is global to the process, so the fixture
 * resets the sink and the recorder capacity around each test, and a test that subscribes must give
 * its token back. A Collector gathers lines while it lives; other tests read a provider's recorder
 * after writing. Recorded lines outlive their provider and are found by name until that name is
 * started again.
 */
#include <nt/ntddk.h>
#include <plat/trace.h>
#include <wpp/trace.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

namespace {

using plat::trace::Line;

constexpr GUID kControl = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}};

// Collects every line while alive.
class Collector {
public:
    Collector()
        : token_(plat::trace::Subscribe([this](const Line& l) {
              std::lock_guard g(lock_);
              lines_.push_back(l);
          })) {}
    // Unsubscribe waits for the lock that callbacks run under, so no callback can touch the
    // members once they are destroyed.
    ~Collector() { plat::trace::Unsubscribe(token_); }
    std::vector<Line> Lines() {
        std::lock_guard g(lock_);
        return lines_;
    }

private:
    std::mutex lock_;
    std::vector<Line> lines_;
    // Declared after lock_ and lines_ because members are built in declaration order: once
    // Subscribe returns the token, or even before, a callback may already use both.
    int token_;
};

class Trace : public ::testing::Test {
protected:
    void SetUp() override {
        plat::trace::SinkOff();
        plat::trace::SetRecorderCapacity(1024);
    }
    void TearDown() override {
        WPP_CLEANUP_NAMED();
        plat::trace::SinkOff();
        plat::trace::SetRecorderCapacity(1024);
    }
};

TEST_F(Trace, RecorderKeepsTheMostRecentLinesOfEveryLevel) {
    WPP_INIT_TRACING_NAMED("RingDrv", &kControl, 1, TRUE);
    plat::trace::SetRecorderCapacity(4);
    // The trace statement sits two lines below this one, and its line number is part of the
    // expected text.
    const int line = __LINE__ + 2;
    for (int i = 0; i < 10; ++i)
        TraceEvents(i % 2 ? TRACE_LEVEL_VERBOSE : TRACE_LEVEL_ERROR, 0x8, "n=%d %!FUNC! %!LINE! %!FILE!", i);

    const std::vector<Line> lines = plat::trace::Recorder("RingDrv");
    ASSERT_EQ(lines.size(), 4u);
    // Ten lines into a ring of four leave i from 6 to 9, so k 0 is n=6, an even i and therefore an
    // error line. Both levels are kept without a sink or subscriber because the ring ignores
    // levels.
    for (int k = 0; k < 4; ++k) {
        const std::string site = "TestBody:" + std::to_string(line);
        EXPECT_EQ(lines[k].text,
                  site + " n=" + std::to_string(6 + k) + " TestBody " + std::to_string(line) + " trace_test.cpp");
        EXPECT_EQ(lines[k].level, k % 2 ? TRACE_LEVEL_VERBOSE : TRACE_LEVEL_ERROR);
        EXPECT_EQ(lines[k].flags, 0x8u);
        EXPECT_EQ(lines[k].provider, "RingDrv");
        if (k) {
            EXPECT_GE(lines[k].time, lines[k - 1].time);
        }
    }
}

TEST_F(Trace, RecorderOutlivesStopAndRestartsEmpty) {
    WPP_INIT_TRACING_NAMED("Reload", &kControl, 1, TRUE);
    TraceEvents(TRACE_LEVEL_INFORMATION, 0, "first load");
    WPP_CLEANUP_NAMED();
    ASSERT_EQ(plat::trace::Recorder("Reload").size(), 1u);

    WPP_INIT_TRACING_NAMED("Reload", &kControl, 1, TRUE);
    EXPECT_TRUE(plat::trace::Recorder("Reload").empty());
    WPP_CLEANUP_NAMED();
    WPP_INIT_TRACING_NAMED("Reload", &kControl, 1, FALSE);
    TraceEvents(TRACE_LEVEL_INFORMATION, 0, "not recorded");
    // Starting without a recorder also removes the ring of the earlier run, so the lookup finds
    // nothing, just as for a name that never ran.
    EXPECT_TRUE(plat::trace::Recorder("Reload").empty());
    EXPECT_TRUE(plat::trace::Recorder("NeverStarted").empty());
}

TEST_F(Trace, ProvidersListTheRunningOnesWithTheirGuids) {
    WPP_INIT_TRACING_NAMED("Listed", &kControl, 1, TRUE);
    const auto providers = plat::trace::Providers();
    const auto it = std::find_if(providers.begin(), providers.end(), [](auto& p) { return p.name == "Listed"; });
    ASSERT_NE(it, providers.end());
    EXPECT_EQ(it->controlGuids, std::vector<std::string>{"{11111111-2222-3333-4444-555555555555}"});
    EXPECT_TRUE(it->recorder);
    WPP_CLEANUP_NAMED();
    for (const auto& p : plat::trace::Providers()) EXPECT_NE(p.name, "Listed");
}

TEST_F(Trace, SinkTakesLinesAtOrBelowItsLevel) {
    const std::string path = ::testing::TempDir() + "trace_sink_test.log";
    ASSERT_TRUE(plat::trace::SinkToFile(path, TRACE_LEVEL_WARNING));
    WPP_INIT_TRACING_NAMED("SinkDrv", &kControl, 1, FALSE);
    TraceEvents(TRACE_LEVEL_ERROR, 0, "err %d", 1);
    TraceEvents(TRACE_LEVEL_WARNING, 0, "warn %d", 2);
    TraceEvents(TRACE_LEVEL_INFORMATION, 0, "info %d", 3);
    TraceEvents(TRACE_LEVEL_VERBOSE, 0, "verbose %d", 4);
    // Closes the file, so the read below sees its complete content, and makes the next line go
    // nowhere.
    plat::trace::SinkOff();
    TraceEvents(TRACE_LEVEL_ERROR, 0, "after off");

    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    const std::string log = text.str();
    EXPECT_NE(log.find("SinkDrv"), std::string::npos) << log;
    EXPECT_NE(log.find(" E TestBody:"), std::string::npos) << log;
    EXPECT_NE(log.find("err 1"), std::string::npos) << log;
    EXPECT_NE(log.find("warn 2"), std::string::npos) << log;
    EXPECT_EQ(log.find("info 3"), std::string::npos) << log;
    EXPECT_EQ(log.find("verbose 4"), std::string::npos) << log;
    EXPECT_EQ(log.find("after off"), std::string::npos) << log;
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2);
    std::remove(path.c_str());

    // Opening fails before the current sink is touched, so the sink stays off and, with no
    // subscriber, no level is wanted.
    EXPECT_FALSE(plat::trace::SinkToFile("/nonexistent-dir/x.log", TRACE_LEVEL_VERBOSE));
    EXPECT_FALSE(plat::trace::Wants(TRACE_LEVEL_ERROR));
}

TEST_F(Trace, SubscribersSeeEveryLevelAndUntracedProvidersShowAsQuestionMark) {
    std::vector<Line> lines;
    {
        Collector collector;
        // A null provider has no name or ring, so the line carries ? and reaches the Collector
        // alone. The trailing newline is stripped, and the function and line number are put in
        // front.
        PlatTraceWrite(nullptr, TRACE_LEVEL_VERBOSE, 0x2, "f.cpp", 7, "Fn", "no provider %s\n", "yet");
        lines = collector.Lines();
    }
    PlatTraceWrite(nullptr, TRACE_LEVEL_VERBOSE, 0, "f.cpp", 8, "Fn", "after unsubscribe");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].provider, "?");
    EXPECT_EQ(lines[0].text, "Fn:7 no provider yet");
    EXPECT_EQ(lines[0].flags, 0x2u);
}

TEST_F(Trace, SubscriberLevelLimitsWhatItGetsAndWhatIsFormatted) {
    std::vector<unsigned> levels;
    const int token = plat::trace::Subscribe([&](const Line& l) { levels.push_back(l.level); }, TRACE_LEVEL_WARNING);
    EXPECT_TRUE(plat::trace::Wants(TRACE_LEVEL_WARNING));
    EXPECT_FALSE(plat::trace::Wants(TRACE_LEVEL_INFORMATION));
    // Writes levels 1 to 5; the limit lets 1 to 3 through.
    for (unsigned level = TRACE_LEVEL_CRITICAL; level <= TRACE_LEVEL_VERBOSE; ++level)
        plat::trace::Write("Lvl", level, 0, "x");
    plat::trace::Unsubscribe(token);
    EXPECT_EQ(levels, (std::vector<unsigned>{TRACE_LEVEL_CRITICAL, TRACE_LEVEL_ERROR, TRACE_LEVEL_WARNING}));
    EXPECT_FALSE(plat::trace::Wants(TRACE_LEVEL_CRITICAL));
    EXPECT_EQ(plat::trace::Subscribe(nullptr), 0);
}

TEST_F(Trace, LinesWrittenFromACallbackDoNotReachSubscribersAgain) {
    WPP_INIT_TRACING_NAMED("Nested", &kControl, 1, TRUE);
    std::atomic<int> calls{0};
    const int token = plat::trace::Subscribe([&calls](const Line&) {
        ++calls;
        TraceEvents(TRACE_LEVEL_VERBOSE, 0, "from the callback");
    });
    TraceEvents(TRACE_LEVEL_VERBOSE, 0, "outer");
    plat::trace::Unsubscribe(token);
    // The inner line skips the subscribers because the thread is already in a callback, so the
    // count stays at 1. It still reaches the ring, and lands there before the outer line, which is
    // pushed only after the callbacks return.
    EXPECT_EQ(calls.load(), 1);
    EXPECT_EQ(plat::trace::Recorder("Nested").size(), 2u);
}

TEST_F(Trace, DbgPrintLinesCarryALevelFromTheFilterLevel) {
    struct Case {
        ULONG dpfltrLevel;
        unsigned traceLevel;
    };
    // Small values are level numbers; with the high bit set the value is a mask, and 0x80000002
    // has the warning bit. The message prints the raw value, so that case reads lvl 2147483650.
    const Case cases[] = {{DPFLTR_ERROR_LEVEL, TRACE_LEVEL_ERROR},
                          {DPFLTR_WARNING_LEVEL, TRACE_LEVEL_WARNING},
                          {DPFLTR_TRACE_LEVEL, TRACE_LEVEL_VERBOSE},
                          {DPFLTR_INFO_LEVEL, TRACE_LEVEL_INFORMATION},
                          {0x80000000 | (1u << DPFLTR_WARNING_LEVEL), TRACE_LEVEL_WARNING}};
    Collector collector;
    for (const Case& c : cases) DbgPrintEx(DPFLTR_IHVDRIVER_ID, c.dpfltrLevel, "lvl %lu\n", c.dpfltrLevel);
    DbgPrint("plain %ws", u"wide");
    const std::vector<Line> lines = collector.Lines();
    ASSERT_EQ(lines.size(), std::size(cases) + 1);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(lines[i].provider, "DbgPrint");
        EXPECT_EQ(lines[i].level, cases[i].traceLevel) << i;
        EXPECT_EQ(lines[i].flags, DPFLTR_IHVDRIVER_ID);
        EXPECT_EQ(lines[i].text, "lvl " + std::to_string(cases[i].dpfltrLevel));
    }
    EXPECT_EQ(lines.back().text, "plain wide");
    EXPECT_EQ(lines.back().level, TRACE_LEVEL_INFORMATION);
}

TEST_F(Trace, ConcurrentWritersLoseNoLine) {
    WPP_INIT_TRACING_NAMED("Busy", &kControl, 1, TRUE);
    std::atomic<int> seen{0};
    const int token = plat::trace::Subscribe([&seen](const Line&) { ++seen; });
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t)
        writers.emplace_back([t] {
            for (int i = 0; i < 200; ++i) TraceEvents(TRACE_LEVEL_VERBOSE, 0, "t%d i%d", t, i);
        });
    for (auto& w : writers) w.join();
    plat::trace::Unsubscribe(token);
    EXPECT_EQ(seen.load(), 800);
    // 4 threads times 200 lines is 800, under the capacity of 1024, so trimming cannot account for
    // a missing line.
    EXPECT_EQ(plat::trace::Recorder("Busy").size(), 800u);
}

TEST_F(Trace, BadArgumentsAreTracedNotFatal) {
    Collector collector;
    EXPECT_EQ(PlatTraceStart(nullptr, nullptr, 0, TRUE), nullptr);
    EXPECT_EQ(PlatTraceStart("x", nullptr, 2, TRUE), nullptr);
    // Any address that was not started will do: the stop call looks it up without reading through
    // it.
    PlatTraceStop(reinterpret_cast<PLAT_TRACE_PROVIDER*>(&collector));
    PlatTraceWrite(nullptr, TRACE_LEVEL_ERROR, 0, nullptr, 0, nullptr, nullptr);
    const auto lines = collector.Lines();
    // Two refused starts, the unknown stop and the null format make four lines. The last has no
    // function, so no prefix precedes its text.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[3].text, "(null format)");
    for (int i = 0; i < 3; ++i) EXPECT_EQ(lines[i].level, TRACE_LEVEL_ERROR);
}

}  // namespace
