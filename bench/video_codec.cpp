// links: room_devices room_media room_core
// Video costs on one core, each against a peer measured in the same run:
//  1. encoding 320 x 240 (RGB in, H.264 out) per second of video at 10 frames per second:
//     our encoder against the ffmpeg command line encoding the same frames with libx264 and
//     the same settings (its process CPU time; also with its start-up, a one-frame run,
//     taken off);
//  2. decoding + scaling to a 220 x 180 panel per frame against the ffmpeg command line
//     decoding the same stream and scaling it bilinearly to that size;
//  3. our fixed-point bilinear scaler alone against libswscale's bilinear scaler
//     (320 x 240 -> 220 x 180, RGB24).
// Pictures are the synthetic camera's. CPU times: the thread's own, the child's from wait4.
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

extern "C" {
#include <libswscale/swscale.h>
}

#include "devices/synthetic_camera.h"
#include "media/video_codec.h"
#include "media/video_recv.h"

// Handed to posix_spawnp so that the child inherits this process's environment. POSIX leaves the
// declaration to the program.
extern char** environ;

using namespace vel;

namespace {

// One RGB picture is 320 * 240 * 3 = 230,400 bytes, so the 600 frames take about 138 MB in memory
// and as much again in the raw file.
constexpr int W = 320, H = 240, kFps = 10, kFrames = 600; // one minute of video
constexpr int PW = 220, PH = 180;

// Counts CPU time of the calling thread only: waiting costs nothing, and work done on another
// thread would not show up.
double threadCpu() {
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// Runs argv (no shell), stdout/stderr to /dev/null; the child's CPU seconds, or -1.
double runCpu(const std::vector<std::string>& args) {
    // These pointers refer to the strings in args, which must stay unchanged until the spawn
    // returns; the closing null marks the end of the list.
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The redirections apply in the child only, so its output cannot mix with the results printed
    // here.
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    // Searches PATH and returns an error number directly. A program that cannot be started ends as
    // -1, either here or through the exit status check below.
    const int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return -1;
    int status = 0;
    rusage ru{};
    // wait4 reaps this one child and reports its usage alone, user plus system time, so earlier
    // children do not add to the figure.
    if (wait4(pid, &status, 0, &ru) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) * 1e-6;
}

// Keeps the smallest result, the run least disturbed by other load. A -1 from runCpu is below any
// real time, so one failed run makes the whole result -1: 2.0, -1, 2.1 gives -1. Whatever f leaves
// in captured variables comes from the last run, not the fastest.
template <class F>
double best(int runs, F f) {
    double b = 1e9;
    for (int i = 0; i < runs; ++i) b = std::min(b, f());
    return b;
}

} // namespace

int main() {
    // The process id in the name keeps simultaneous runs out of each other's files.
    const auto dir = std::filesystem::temp_directory_path() / ("bench_video." + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const std::string rawPath = (dir / "frames.rgb").string(), h264Path = (dir / "stream.h264").string();

    // The frames, bottom-up for us and top-down in the file for ffmpeg.
    std::vector<std::vector<uint8_t>> frames(kFrames, std::vector<uint8_t>(size_t(W) * H * 3));
    {
        std::ofstream raw(rawPath, std::ios::binary);
        std::vector<uint8_t> row(size_t(W) * 3);
        for (int n = 0; n < kFrames; ++n) {
            SyntheticCamera::render(frames[n].data(), W, H, uint32_t(n * 3), uint32_t(n * 100));
            // Walks from the last stored row to the first to flip the picture: y = 239, at byte
            // offset 239 * 960 = 229,440, is written first.
            for (int y = H - 1; y >= 0; --y)
                raw.write(reinterpret_cast<const char*>(frames[n].data() + size_t(y) * W * 3), W * 3);
        }
    }

    // 1. Encoding.
    std::vector<uint8_t> out(kVideoMaxPixelBytes);
    size_t bytes = 0;
    std::vector<std::vector<uint8_t>> stream;
    // Each run starts with a fresh encoder and empties stream and bytes, so afterwards they
    // describe one pass and not three. The encoder is created before the clock is read, which
    // leaves its set-up out of the time.
    const double ours = best(3, [&] {
        auto enc = createH264Encoder(kFps, W, H);
        stream.clear();
        bytes = 0;
        const double t0 = threadCpu();
        for (const auto& f : frames) {
            // n carries the buffer's capacity in and the encoded size out, so it has to be reset
            // for each frame.
            int n = int(out.size());
            bool key = false;
            if (enc->encode(f.data(), f.size(), out.data(), n, key) == 0) {
                bytes += size_t(n);
                stream.emplace_back(out.begin(), out.begin() + n);
            }
        }
        return threadCpu() - t0;
    });
    {
        // The encoded frames are joined with no container, which is why the decode command names
        // the format with -f h264. The inner scope closes the file before ffmpeg opens it.
        std::ofstream s(h264Path, std::ios::binary);
        for (const auto& f : stream) s.write(reinterpret_cast<const char*>(f.data()), std::streamsize(f.size()));
    }
    const std::string bitrate = std::to_string(H264Settings::bitrateKbps(W, H)) + "k";
    const std::string gop = std::to_string(H264Settings::keyIntervalFrames(kFps));
    // Raw video has no header, so pixel format, size and rate must be given before -i. count
    // limits the frames encoded, which lets the same command measure start-up.
    auto ffEncode = [&](int count) {
        return std::vector<std::string>{
            "ffmpeg", "-nostdin", "-hide_banner", "-f", "rawvideo", "-pix_fmt", "rgb24", "-s",
            std::to_string(W) + "x" + std::to_string(H), "-r", std::to_string(kFps), "-i", rawPath,
            "-frames:v", std::to_string(count), "-threads", "1", "-filter_threads", "1", "-c:v", "libx264",
            "-preset", H264Settings::kPreset, "-tune", H264Settings::kTune, "-profile:v", H264Settings::kProfile,
            "-pix_fmt", "yuv420p", "-b:v", bitrate, "-maxrate", bitrate, "-bufsize", bitrate, "-g", gop,
            "-keyint_min", "1", "-sc_threshold", "0", "-x264-params", "slices=1:repeat-headers=1", "-f", "h264",
            "-y", (dir / "ff.h264").string()};
    };
    const double ff = best(3, [&] { return runCpu(ffEncode(kFrames)); });
    const double ffStart = best(3, [&] { return runCpu(ffEncode(1)); });
    // 600 / 10 = 60 s. As an example, 1,500,000 bytes would print as 1,500,000 * 8 / 60 / 1000 =
    // 200 kbit/s.
    const double seconds = double(kFrames) / kFps;
    std::printf("encode 320x240 @ %d fps, %d frames (%.0f s of video), %.0f kbit/s produced\n", kFps, kFrames, seconds,
                double(bytes) * 8 / seconds / 1000);
    if (ff <= 0) {
        std::printf("  ffmpeg command line not available: ours %.2f ms CPU per second of video\n", ours * 1000 / seconds);
    } else {
        std::printf("  ours        %.2f ms CPU per second of video\n", ours * 1000 / seconds);
        std::printf("  ffmpeg CLI  %.2f ms CPU per second of video (%.2f without its start-up of %.0f ms)\n",
                    ff * 1000 / seconds, (ff - ffStart) * 1000 / seconds, ffStart * 1000);
        // The lower bound keeps the divisor positive when the one-frame run costs as much as the
        // full one.
        std::printf("  ratio ours/ffmpeg: %.2fx (%.2fx against ffmpeg without start-up; goal <= 1.1x)\n", ours / ff,
                    ours / std::max(1e-9, ff - ffStart));
    }

    // 2. Decoding + scaling to the panel.
    std::vector<uint8_t> decoded(kVideoMaxPixelBytes), panel(size_t(PW) * PH * 3);
    int shown = 0;
    // The decoder is created anew for each run because later frames depend on earlier ones, and
    // shown restarts with it. Only frames that decode are scaled and counted.
    const double dec = best(3, [&] {
        auto d = createH264Decoder(W, H);
        shown = 0;
        const double t0 = threadCpu();
        for (const auto& f : stream) {
            int n = int(decoded.size());
            if (d->decode(f.data(), f.size(), decoded.data(), n) == 0) {
                scaleBilinear(decoded.data(), W, H, panel.data(), PW, PH);
                ++shown;
            }
        }
        return threadCpu() - t0;
    });
    // The output is discarded, but ffmpeg still has to decode, scale and convert to RGB. -y is
    // needed because /dev/null already exists.
    const std::vector<std::string> ffDecode = {
        "ffmpeg", "-nostdin", "-hide_banner", "-threads", "1", "-filter_threads", "1", "-f", "h264", "-i", h264Path,
        "-vf", "scale=" + std::to_string(PW) + ":" + std::to_string(PH) + ":flags=bilinear", "-pix_fmt", "rgb24",
        "-f", "rawvideo", "-y", "/dev/null"};
    const double ffDec = best(3, [&] { return runCpu(ffDecode); });
    std::printf("decode + scale to %dx%d: %d frames\n", PW, PH, shown);
    // max(1, shown) avoids dividing by zero when no frame was decoded.
    std::printf("  ours        %.1f us per frame\n", dec * 1e6 / std::max(1, shown));
    if (ffDec > 0)
        std::printf("  ffmpeg CLI  %.1f us per frame (whole process, start-up included)\n  ratio ours/ffmpeg: %.2fx\n",
                    ffDec * 1e6 / std::max(1, shown), dec / ffDec);

    // 3. The scaler alone.
    const int reps = 2000;
    const double mine = best(3, [&] {
        const double t0 = threadCpu();
        // Cycles through the first eight frames, as the libswscale loop does, so both scalers get
        // identical input.
        for (int i = 0; i < reps; ++i) scaleBilinear(frames[size_t(i) % 8].data(), W, H, panel.data(), PW, PH);
        return threadCpu() - t0;
    });
    // Built once, outside the timed loops, so its set-up is not charged to libswscale; all three
    // runs share it, and it is freed after the last.
    SwsContext* sws = sws_getContext(W, H, AV_PIX_FMT_RGB24, PW, PH, AV_PIX_FMT_RGB24, SWS_BILINEAR, nullptr, nullptr,
                                     nullptr);
    const double theirs = best(3, [&] {
        const double t0 = threadCpu();
        for (int i = 0; i < reps; ++i) {
            const uint8_t* src[1] = {frames[size_t(i) % 8].data()};
            const int srcStride[1] = {W * 3};
            uint8_t* dst[1] = {panel.data()};
            const int dstStride[1] = {PW * 3};
            sws_scale(sws, src, srcStride, 0, H, dst, dstStride);
        }
        return threadCpu() - t0;
    });
    sws_freeContext(sws);
    std::printf("scale %dx%d -> %dx%d RGB24, %d pictures\n", W, H, PW, PH, reps);
    std::printf("  ours        %.1f us per picture\n  libswscale  %.1f us per picture (SWS_BILINEAR)\n", mine * 1e6 / reps,
                theirs * 1e6 / reps);
    // Both times cover the same 2,000 pictures, so the count cancels out; below 1.0 means our
    // scaler used less CPU.
    std::printf("  ratio ours/libswscale: %.2fx (goal <= 1.0x)\n", mine / theirs);

    std::error_code ec;
    // The error_code overload reports failure without throwing, so a failed clean-up does not
    // change the exit status.
    std::filesystem::remove_all(dir, ec);
    return 0;
}
