/*
 * The clips come as plain vectors of samples that a test can pass straight to a codec. Speech is
 * made by outside programs started through run and read back from a temporary file, so a caller
 * must be ready for an empty result where those tools are missing. Music is computed in memory
 * from a seed: three layers are summed in floating point and scaled once at the end. scaledTo
 * changes the loudness of any clip afterwards.
 */
#pragma once
// Clips for the voice codec tests: espeak-ng speech and a synthetic music clip (chords,
// plucked notes, noise bursts), 16 kHz mono 16-bit.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <numbers>
#include <random>
#include <string>
#include <vector>

// POSIX leaves this declaration to the program. It stands outside the namespace so that it names
// the C library's variable.
extern char** environ;

namespace vel::testclips {

// Runs a program with an argument list (no shell); true when it exits with status 0.
inline bool run(const std::vector<std::string>& args) {
    // The pointers refer to the strings in args, which outlive the child's start. The list needs
    // at least the program name, and the null ends it.
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // A missing program shows up either here or as a nonzero exit status of the child; both give
    // false.
    if (rc != 0) return false;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Speech from espeak-ng, resampled by sox to 16 kHz mono 16-bit. Empty on failure.
inline std::vector<int16_t> espeakSpeech(const std::string& text = "The quick brown fox jumps over the lazy dog, "
                                                                    "and a voice chat room carries every word.",
                                         const std::string& voice = "en") {
    namespace fs = std::filesystem;
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array. A
    // fresh directory keeps parallel test runs apart.
    char tmpl[] = "/tmp/imc_speech_XXXXXX";
    if (!mkdtemp(tmpl)) return {};
    fs::path dir(tmpl);
    const std::string wav = (dir / "speech.wav").string();
    const std::string raw = (dir / "speech.raw").string();
    std::vector<int16_t> pcm;
    if (run({"espeak-ng", "-v", voice, "-w", wav, text}) &&
        run({"sox", wav, "-r", "16000", "-c", "1", "-b", "16", "-e", "signed-integer", "-t", "raw", raw})) {
        std::ifstream f(raw, std::ios::binary);
        std::vector<char> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        pcm.resize(bytes.size() / 2);
        // Low byte first: 0x34, 0x12 become 0x1234. Without the uint8_t casts a low byte of 0x80
        // or more would be sign-extended and overwrite the high byte.
        for (size_t i = 0; i < pcm.size(); i++)
            pcm[i] = static_cast<int16_t>(uint8_t(bytes[2 * i]) | (uint8_t(bytes[2 * i + 1]) << 8));
    }
    // Reached after a failed run too; the error_code overload keeps a failed cleanup from
    // throwing.
    std::error_code ec;
    fs::remove_all(dir, ec);
    return pcm;
}

// Music: a chord progression with slow attacks, plucked notes (Karplus-Strong) over it, and
// short noise bursts like a snare; `seconds` long, peak about `peak`.
inline std::vector<int16_t> music(double seconds, double peak = 16000, unsigned seed = 3) {
    const int rate = 16000;
    const int n = static_cast<int>(seconds * rate);
    std::vector<double> x(n, 0.0);
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> uni(-1.0, 1.0);
    const double chords[4][3] = {{261.6, 329.6, 392.0}, {220.0, 261.6, 329.6}, {174.6, 220.0, 261.6},
                                 {196.0, 246.9, 293.7}};
    for (int i = 0; i < n; i++) {
        const double t = double(i) / rate;
        // Each chord lasts 2 s and the four repeat every 8 s. At t = 5, bar is 2, inBar is 1 and
        // env is exp(-0.6), about 0.55.
        const int bar = static_cast<int>(t / 2.0) % 4;
        const double inBar = std::fmod(t, 2.0);
        const double env = std::min(1.0, inBar / 0.15) * std::exp(-0.6 * inBar);
        for (double f : chords[bar])
            for (int h = 1; h <= 4; h++) x[i] += env * 0.3 / h * std::sin(2 * std::numbers::pi * f * h * t);
    }
    const double notes[] = {523.3, 659.3, 784.0, 880.0, 659.3, 587.3, 493.9, 392.0};
    for (int k = 0; k * 0.25 < seconds; k++) {
        const int start = static_cast<int>(k * 0.25 * rate);
        // The ring's length sets the pitch, cut to whole samples: 16000 / 523.3 gives 30.
        const int period = static_cast<int>(rate / notes[k % 8]);
        std::vector<double> ring(period);
        for (auto& v : ring) v = uni(rng);
        // A note starts every quarter second and rings for half a second, so neighbours overlap.
        for (int i = start, j = 0; i < n && i < start + rate / 2; i++, j++) {
            const double v = ring[j % period];
            // Averaging two neighbours damps high frequencies fastest, which turns the initial
            // noise into a decaying string tone.
            ring[j % period] = 0.996 * 0.5 * (v + ring[(j + 1) % period]);
            x[i] += 0.5 * v;
        }
    }
    for (int k = 0; k * 0.5 + 0.375 < seconds; k++) {
        const int start = static_cast<int>((k * 0.5 + 0.375) * rate);
        // Bursts last 0.1 s, starting at 0.375 s, 0.875 s and so on. They draw from the same
        // generator as the notes, so reordering the loops changes the clip for a given seed.
        for (int i = start; i < n && i < start + rate / 10; i++) x[i] += 0.6 * uni(rng) * std::exp(-(i - start) / 300.0);
    }
    // The tiny start value avoids dividing by zero when there is no sound. The peak must fit in 16
    // bits.
    double top = 1e-9;
    for (double v : x) top = std::max(top, std::fabs(v));
    std::vector<int16_t> s(n);
    for (int i = 0; i < n; i++) s[i] = static_cast<int16_t>(std::lround(x[i] / top * peak));
    return s;
}

// The clip scaled so that its peak is `peak`.
inline std::vector<int16_t> scaledTo(std::vector<int16_t> s, double peak) {
    // Starting at 1 leaves a silent clip silent instead of dividing by zero. Widening to int lets
    // -32768 have an absolute value.
    int top = 1;
    for (int16_t v : s) top = std::max(top, std::abs(int(v)));
    for (auto& v : s) v = static_cast<int16_t>(std::lround(v * peak / top));
    return s;
}

}  // namespace vel::testclips
