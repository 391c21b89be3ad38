#pragma once
// The PCM formats the devices open and the size of their chunks; shared by the Qt devices
// and the hardware-free ones.
#include <cstddef>

#include "media/audio_format.h"

namespace vel {

// Only 16-bit PCM with one or two channels and a whole number of samples per chunk is opened.
bool isPlayablePcm(const WAVEFORMATEX& format, unsigned chunkMs);
// Samples (all channels) in one chunk of chunkMs of the format.
size_t chunkSamples(const WAVEFORMATEX& format, unsigned chunkMs);

} // namespace vel
