// The screen of a Wayland session as the sender reads it, a PipeWire video node, beside a GStreamer
// pipeline that does the same job. The benchmark starts its own PipeWire and WirePlumber and a test
// video source node of 1920 x 1080 BGRx at 30 pictures a second whose picture changes (a square of 480
// pixels sliding across a flat background, the damage reported as the desktops report theirs, or, in a
// second run, no damage at all, so that every picture is converted whole); a third run's source behaves
// as GNOME's (Mutter 43): BGRx in MemFd buffers, no damage, a variable frame rate (0/1) of at most 60 that
// the consumer may lower, the picture changing 60 times a second with a moving pointer, which it sends
// as metadata to a consumer that asks (the sender does, and offers its own pace as the maximum) and
// draws in for one that does not (GStreamer's pipewiresrc). Then:
//   - reads the node with the sender's path: PipeWireCapture (the pointer as metadata where the source
//     sends it so), the capture stream (the recorder's settings: 5 pictures, at most 23 a second) to
//     NV12, and the encoder core the application uses
//     (SWSoftwareEncoder: rows stretched to the encoding size, x264 at the system's settings), for
//     kWindowSeconds after a second of warming up;
//   - runs `gst-launch-1.0 pipewiresrc path=<node> ! videoconvert ! videoscale` to I420 at the same
//     encoding size `! x264enc` with the system's x264 settings (GstX264.h) for the same time;
//   - then, with the source still (it sends nothing), both again for kStillSeconds: what a screen where
//     nothing happens costs.
// Counters, per delivered picture (one the encoder returned slices for, or one x264enc wrote):
//   sender_cpu_ms        CPU of the sender's threads: every thread of this process but the source's and
//                        the benchmark's own
//   gst_cpu_ms           CPU of the gst-launch process
//   ratio                sender_cpu_ms / gst_cpu_ms
//   sender_pictures_per_s, gst_pictures_per_s
//   source_pictures_per_s   what the producer sent a second to the sender (the most it was asked for)
//   pipewire_cpu_ms, gst_pipewire_cpu_ms   the PipeWire daemon's CPU per picture during each run
//   cpu_ms_<thread>      the sender's CPU per picture by thread: pw-capture (PipeWire's loop: buffers,
//                        damage), pw-data-loop (the context's data thread), display-capture (the
//                        conversion to NV12), picture-bands (banded conversion work), bench-encoder
//                        (scaling to the encoding size and x264)
//   encoder_scale_ms, encoder_x264_ms   the encoder's own time a picture in scaling and in x264, wall
//                        clock, over the last second of the window
//   still_sender_cpu_ms_per_s, still_gst_cpu_ms_per_s, still_sender_pictures   the still screen's cost
//
// BM_MutterSession reads GNOME's own producer: Debian's Mutter 43 headless (a 1920 x 1080 monitor drawn in
// software) with a full-screen client at 30 or 60 pictures a second (GStreamer's moving ball in
// waylandsink), its monitor recorded with the pointer as metadata as GNOME's portal backend asks. Each
// run reads a recording of its own: the sender at the media handler's rate (25) offering what the
// application offers (PipeWireCapture::maxFramerateFor), the sender offering no limit, the sender
// offering exactly its rate, and GStreamer's pipewiresrc (no limit). Counters:
//   capped_buffers_per_s, uncapped_buffers_per_s, at_rate_buffers_per_s   buffers Mutter delivered a
//                        second to the sender with each offer
//   sender_pictures_per_s, uncapped_pictures_per_s, at_rate_pictures_per_s   pictures encoded a second
//   sender_cpu_ms, uncapped_cpu_ms, gst_cpu_ms, ratio   CPU per delivered picture, as above
//   mutter_cpu_ms_per_s, uncapped_mutter_cpu_ms_per_s, gst_mutter_cpu_ms_per_s   Mutter's CPU meanwhile

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "GstX264.h"
#include "ThreadTimes.h"
#include "media/SWMediaHandler.h"
#include "media/SWSoftwareEncoder.h"
#include "platform/display/CaptureStream.h"
#include "platform/display/PipeWireCapture.h"
#include "support/ChildProcess.h"
#include "support/HeadlessMutter.h"
#include "support/PrivateVideoPipeWire.h"
#include "support/TempFolder.h"
#include "support/TestVideoSource.h"
#include "support/ThreadQueue.h"

using namespace quill;
using namespace quill::platform::display;
using quill::bench::processCpuSeconds;
using quill::bench::threadTimes;

namespace {

constexpr int kWidth = 1920, kHeight = 1080, kFps = 30, kMutterFps = 60;
constexpr double kRecorderFps = 23;  // the recorder's default frame rate
constexpr double kWindowSeconds = 15;
constexpr double kStillSeconds = 5;
constexpr double kWarmUpSeconds = 1;

void sleepSeconds(double s) {
    std::this_thread::sleep_for(std::chrono::duration<double>(s));
}

std::set<int> threadIds() {
    std::set<int> ids;
    for (const auto& [tid, t] : threadTimes())
        ids.insert(tid);
    return ids;
}

// Names the threads that appeared since `before` and still carry the process's name (PipeWire's data
// loop threads), so that the split by thread can tell them apart.
void nameNewThreads(const std::set<int>& before, const std::string& name) {
    std::string self;
    std::ifstream("/proc/self/comm") >> self;
    for (const auto& [tid, t] : threadTimes()) {
        if (before.count(tid) || t.name != self) continue;
        std::ofstream("/proc/self/task/" + std::to_string(tid) + "/comm") << name;
    }
}

struct Run {
    double pictures = 0;
    double cpu = 0;       // the mirroring party
    double pipewire = 0;  // the PipeWire daemon
    std::map<std::string, double> byThread;
    double scaleMs = 0, x264Ms = 0;
    double sourcePictures = 0;  // what the producer sent meanwhile
    double buffers = 0;         // what the sender's capture received meanwhile
    double producer = 0;        // the producer's CPU, where it is a process of its own
    std::string failure;
};

// The sender's path over `window` seconds (after warming up), the source moving or still. skip: the
// source's and the benchmark's threads.
Run mirrorWithSender(testing::PrivateVideoPipeWire& pw, uint32_t node, testing::TestVideoSource* source,
                     const PipeWireCapture::Options& options, bool still, double window,
                     const std::set<int>& skip, pid_t producer = -1, double recorderFps = kRecorderFps) {
    Run run;
    std::mutex m;
    bool counting = false;
    auto queue = std::make_shared<testing::ThreadQueue>("bench-encoder");
    SWSoftwareEncoder encoder;
    std::vector<std::span<const uint8_t>> nals;
    uint32_t stamp = 0;
    const auto before = threadIds();
    auto capture =
        PipeWireCapture::open(pw.connect(), node, options, [](PipeWireCapture::End, const std::string&) {});
    if (!capture || !capture->waitForFormat(5)) {
        run.failure = "the capture did not start";
        return run;
    }
    nameNewThreads(before, "pw-data-loop");
    DisplayStreamProperties props;
    props.queueDepth = 5;
    props.minimumFrameTime = 1.0 / recorderFps;
    auto stream = std::make_shared<CaptureStream>(
        capture->makeSource(), kWidth, kHeight, props, queue,
        [&](FrameStatus status, uint64_t, PixelBufferRef frame) {
            if (status != FrameStatus::Complete) return;
            if (stamp == 0) pthread_setname_np(pthread_self(), "bench-encoder");
            stamp += 33;
            const bool encoded = encoder.encodeFrame(*frame, stamp, false, nals) && !nals.empty();
            std::lock_guard lock(m);
            if (counting && encoded) ++run.pictures;
        });
    if (!stream->start()) {
        run.failure = "the capture stream did not start";
        return run;
    }
    // A producer that takes long over its first picture (Mutter's headless monitor can) is waited for.
    for (int i = 0; i < 200 && capture->buffersArrived() == 0; ++i)
        sleepSeconds(0.1);
    sleepSeconds(kWarmUpSeconds);
    if (source) source->setStill(still);
    sleepSeconds(0.2);
    const int self = int(gettid());
    const auto t0 = threadTimes();
    const double pwBefore = processCpuSeconds(pw.daemonPid());
    const double producerBefore = producer > 0 ? processCpuSeconds(producer) : 0;
    const uint64_t sentBefore = source ? source->picturesSent() : 0,
                   buffersBefore = capture->buffersArrived();
    {
        std::lock_guard lock(m);
        counting = true;
    }
    sleepSeconds(window);
    {
        std::lock_guard lock(m);
        counting = false;
    }
    run.sourcePictures = source ? double(source->picturesSent() - sentBefore) : 0;
    run.buffers = double(capture->buffersArrived() - buffersBefore);
    const auto t1 = threadTimes();
    run.pipewire = processCpuSeconds(pw.daemonPid()) - pwBefore;
    if (producer > 0) run.producer = processCpuSeconds(producer) - producerBefore;
    const auto stats = encoder.statArray();
    for (const auto& s : stats) {
        run.scaleMs += s.covertTime * 1000 / double(stats.size());
        run.x264Ms += s.encodeTime * 1000 / double(stats.size());
    }
    stream->stop();
    queue->drain();
    if (source) source->setStill(false);
    run.byThread = quill::bench::usedByName(
        t0, t1, [&](int tid, const std::string&) { return tid == self || skip.count(tid); });
    for (const auto& [name, seconds] : run.byThread)
        run.cpu += seconds;
    return run;
}

Run mirrorWithGstreamer(testing::PrivateVideoPipeWire& pw, uint32_t node, testing::TestVideoSource* source,
                        bool still, double window, uint32_t width, uint32_t height, pid_t producer = -1) {
    Run run;
    std::vector<std::string> args = {"gst-launch-1.0", "-q", "pipewiresrc", "path=" + std::to_string(node)};
    for (auto& a : quill::bench::gstX264Tail(width, height))
        args.push_back(std::move(a));
    testing::TempFolder tmp;
    // pipewiresrc finds the daemon by its runtime folder.
    std::vector<std::string> env = testing::privateEnvironment(tmp.str());
    env.push_back("PIPEWIRE_RUNTIME_DIR=" + pw.runtimeDir());
    std::replace(env.begin(), env.end(), "XDG_RUNTIME_DIR=" + tmp.str() + "/run",
                 "XDG_RUNTIME_DIR=" + pw.runtimeDir());
    quill::bench::GstPipeline gst(args, env, tmp / "gst.log");
    run.failure = gst.failure();
    if (!run.failure.empty()) return run;
    for (int i = 0; i < 200 && gst.pictures() == 0; ++i)
        sleepSeconds(0.1);
    sleepSeconds(kWarmUpSeconds);
    if (source) source->setStill(still);
    sleepSeconds(0.2);
    const double cpuBefore = processCpuSeconds(gst.pid());
    const double pwBefore = processCpuSeconds(pw.daemonPid());
    const double producerBefore = producer > 0 ? processCpuSeconds(producer) : 0;
    const size_t first = gst.pictures();
    sleepSeconds(window);
    run.pictures = double(gst.pictures() - first);
    run.cpu = processCpuSeconds(gst.pid()) - cpuBefore;
    run.pipewire = processCpuSeconds(pw.daemonPid()) - pwBefore;
    if (producer > 0) run.producer = processCpuSeconds(producer) - producerBefore;
    if (source) source->setStill(false);
    return run;
}

// Skips the benchmark with the first failure among runs; whether there was one.
bool anyFailed(benchmark::State& state, std::initializer_list<const Run*> runs) {
    for (const Run* r : runs) {
        if (!r->failure.empty()) {
            state.SkipWithError(r->failure.c_str());
            return true;
        }
    }
    return false;
}

double cpuMsPerPicture(const Run& r) {
    return r.cpu * 1000 / std::max(r.pictures, 1.0);
}

void BM_PipeWireSession(benchmark::State& state) {
    // 0: no damage, 1: damage, 2: like Mutter 43.
    const bool damage = state.range(0) == 1, mutter = state.range(0) == 2;
    const auto [ew, eh] = SWSoftwareEncoder::encodingSize(kWidth, kHeight);
    for (auto _ : state) {
        testing::PrivateVideoPipeWire pw;
        if (!pw.available()) {
            state.SkipWithError(("no private PipeWire: " + pw.failure()).c_str());
            return;
        }
        testing::TestVideoSource::Options options;
        options.width = kWidth;
        options.height = kHeight;
        options.fps = kFps;
        options.squareSize = 480;
        options.squareStep = 8;
        options.damage = damage;
        PipeWireCapture::Options capture;
        if (mutter) {
            options.fps = kMutterFps;
            options.variableRate = true;
            options.pointer = true;
            options.pointerWithoutPicture = true;
            capture.cursorMetadata = true;
            capture.maxFramerate = PipeWireCapture::maxFramerateFor(kRecorderFps);
        }
        std::set<int> skip = threadIds();
        testing::TestVideoSource source(pw.runtimeDir(), options);
        const uint32_t node = source.nodeId();
        if (!source.running() || node == 0xffffffff) {
            state.SkipWithError("the test video source did not start");
            return;
        }
        for (int tid : threadIds())
            skip.insert(tid);  // the source's threads, and those there before
        const Run sender = mirrorWithSender(pw, node, &source, capture, false, kWindowSeconds, skip);
        const Run gst = mirrorWithGstreamer(pw, node, &source, false, kWindowSeconds, ew, eh);
        const Run stillSender = mirrorWithSender(pw, node, &source, capture, true, kStillSeconds, skip);
        const Run stillGst = mirrorWithGstreamer(pw, node, &source, true, kStillSeconds, ew, eh);
        if (anyFailed(state, {&sender, &gst, &stillSender, &stillGst})) return;
        const double n = std::max(sender.pictures, 1.0), g = std::max(gst.pictures, 1.0);
        const double senderMs = cpuMsPerPicture(sender), gstMs = cpuMsPerPicture(gst);
        state.counters["sender_pictures_per_s"] = sender.pictures / kWindowSeconds;
        state.counters["sender_cpu_ms"] = senderMs;
        state.counters["source_pictures_per_s"] = sender.sourcePictures / kWindowSeconds;
        state.counters["pipewire_cpu_ms"] = sender.pipewire * 1000 / n;
        state.counters["gst_pictures_per_s"] = gst.pictures / kWindowSeconds;
        state.counters["gst_cpu_ms"] = gstMs;
        state.counters["gst_pipewire_cpu_ms"] = gst.pipewire * 1000 / g;
        state.counters["ratio"] = senderMs / std::max(gstMs, 1e-9);
        state.counters["encoder_scale_ms"] = sender.scaleMs;
        state.counters["encoder_x264_ms"] = sender.x264Ms;
        for (const auto& [name, seconds] : sender.byThread)
            if (seconds * 1000 / n >= 0.01) state.counters["cpu_ms_" + name] = seconds * 1000 / n;
        state.counters["still_sender_cpu_ms_per_s"] = stillSender.cpu * 1000 / kStillSeconds;
        state.counters["still_sender_pictures"] = stillSender.pictures;
        state.counters["still_gst_cpu_ms_per_s"] = stillGst.cpu * 1000 / kStillSeconds;
        state.counters["still_pipewire_cpu_ms_per_s"] = stillSender.pipewire * 1000 / kStillSeconds;
        state.SetLabel(std::to_string(kWidth) + "x" + std::to_string(kHeight) + " -> " + std::to_string(ew) +
                       "x" + std::to_string(eh) + ", a 480 px square moving at " +
                       std::to_string(options.fps) + " fps" +
                       (mutter   ? ", like Mutter 43: no damage, variable rate, the pointer moving"
                        : damage ? ", damage reported"
                                 : ", no damage: every picture whole"));
    }
}

// Ends a child process when it goes.
struct ChildGuard {
    pid_t pid;
    ~ChildGuard() {
        if (pid > 0) testing::endChildProcess(pid, 3);
    }
};

// GNOME's own producer: Debian's Mutter headless, its monitor drawn in software, a full-screen client
// moving at clientFps, recorded as GNOME's portal backend asks (the pointer as metadata); each run reads
// a recording of its own.
void BM_MutterSession(benchmark::State& state) {
    const int clientFps = int(state.range(0));
    const double recorderFps = SWMediaHandler::kTargetFrameRate;
    const auto [ew, eh] = SWSoftwareEncoder::encodingSize(kWidth, kHeight);
    for (auto _ : state) {
        testing::PrivateVideoPipeWire pw;
        if (!pw.available()) {
            state.SkipWithError(("no private PipeWire: " + pw.failure()).c_str());
            return;
        }
        testing::HeadlessMutter mutter(pw.runtimeDir(), kWidth, kHeight);
        if (!mutter.available()) {
            state.SkipWithError(("no headless Mutter: " + mutter.failure()).c_str());
            return;
        }
        const ChildGuard client{
            mutter.startClient({"gst-launch-1.0", "-q", "videotestsrc", "pattern=ball", "is-live=true", "!",
                                "video/x-raw,framerate=" + std::to_string(clientFps) + "/1", "!",
                                "waylandsink", "fullscreen=true"})};
        if (client.pid <= 0) {
            state.SkipWithError("the full-screen client cannot be started (make bench installs it)");
            return;
        }
        const std::set<int> skip = threadIds();
        // One run on a recording of its own.
        auto recorded = [&](const std::function<Run(uint32_t node)>& run) {
            std::string why;
            const auto recording = mutter.recordMonitor(4, why);
            if (!recording) return Run{.failure = "no recording: " + why};
            Run r = run(recording->node);
            mutter.stopRecording(recording->session);
            return r;
        };
        PipeWireCapture::Options capped{.cursorMetadata = true,
                                        .maxFramerate = PipeWireCapture::maxFramerateFor(recorderFps)};
        PipeWireCapture::Options uncapped{.cursorMetadata = true, .maxFramerate = 0};
        PipeWireCapture::Options atRate{.cursorMetadata = true, .maxFramerate = recorderFps};
        auto sending = [&](const PipeWireCapture::Options& options) {
            return recorded([&](uint32_t node) {
                return mirrorWithSender(pw, node, nullptr, options, false, kWindowSeconds, skip, mutter.pid(),
                                        recorderFps);
            });
        };
        const Run sender = sending(capped), unlimited = sending(uncapped), exact = sending(atRate);
        const Run gst = recorded([&](uint32_t node) {
            return mirrorWithGstreamer(pw, node, nullptr, false, kWindowSeconds, ew, eh, mutter.pid());
        });
        if (anyFailed(state, {&sender, &unlimited, &exact, &gst})) return;
        const double senderMs = cpuMsPerPicture(sender), gstMs = cpuMsPerPicture(gst);
        state.counters["capped_buffers_per_s"] = sender.buffers / kWindowSeconds;
        state.counters["uncapped_buffers_per_s"] = unlimited.buffers / kWindowSeconds;
        state.counters["sender_pictures_per_s"] = sender.pictures / kWindowSeconds;
        state.counters["uncapped_pictures_per_s"] = unlimited.pictures / kWindowSeconds;
        state.counters["at_rate_buffers_per_s"] = exact.buffers / kWindowSeconds;
        state.counters["at_rate_pictures_per_s"] = exact.pictures / kWindowSeconds;
        state.counters["sender_cpu_ms"] = senderMs;
        state.counters["uncapped_cpu_ms"] = cpuMsPerPicture(unlimited);
        state.counters["gst_pictures_per_s"] = gst.pictures / kWindowSeconds;
        state.counters["gst_cpu_ms"] = gstMs;
        state.counters["ratio"] = senderMs / std::max(gstMs, 1e-9);
        state.counters["mutter_cpu_ms_per_s"] = sender.producer * 1000 / kWindowSeconds;
        state.counters["uncapped_mutter_cpu_ms_per_s"] = unlimited.producer * 1000 / kWindowSeconds;
        state.counters["gst_mutter_cpu_ms_per_s"] = gst.producer * 1000 / kWindowSeconds;
        state.counters["pipewire_cpu_ms"] = sender.pipewire * 1000 / std::max(sender.pictures, 1.0);
        state.SetLabel(std::to_string(kWidth) + "x" + std::to_string(kHeight) + " -> " + std::to_string(ew) +
                       "x" + std::to_string(eh) + ", headless Mutter with a full-screen ball at " +
                       std::to_string(clientFps) + " fps, recorder at " + std::to_string(int(recorderFps)) +
                       " offering " + std::to_string(int(capped.maxFramerate)));
    }
}

}  // namespace

BENCHMARK(BM_PipeWireSession)
    ->ArgNames({"producer"})
    ->Arg(1)
    ->Arg(0)
    ->Arg(2)
    ->Unit(benchmark::kSecond)
    ->Iterations(1)
    ->UseRealTime();
BENCHMARK(BM_MutterSession)
    ->ArgNames({"client_fps"})
    ->Arg(30)
    ->Arg(60)
    ->Unit(benchmark::kSecond)
    ->Iterations(1)
    ->UseRealTime();
BENCHMARK_MAIN();
