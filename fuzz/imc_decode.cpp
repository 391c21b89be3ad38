// links: room_media room_core
// Arbitrary bytes through the voice decoding stream (64-byte blocks, partial tail held) and
// straight through the block decoder, including short blocks.
#include <cstddef>
#include <cstdint>
#include <vector>

extern "C" {
#include <libavutil/log.h>
}

#include "media/imc_decoder.h"
#include "media/imc_stream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool quiet = (av_log_set_level(AV_LOG_QUIET), true);
    (void)quiet;
    static vel::VoiceCodecStream stream(vel::VoiceCodecStream::Direction::Decode);
    static vel::ImcDecoder decoder;

    std::vector<uint8_t> out;
    // Split the input unevenly so that blocks straddle calls.
    size_t cut = size ? data[0] % (size + 1) : 0;
    stream.convert({data, cut}, out);
    stream.convert({data + cut, size - cut}, out);
    if (out.size() % 512 != 0) __builtin_trap();

    int16_t pcm[256];
    for (size_t at = 0; at < size; at += 64) {
        size_t n = size - at < 64 ? size - at : 64;
        std::vector<uint8_t> copy(data + at, data + at + n);  // exact size: ASan sees overreads
        decoder.decode(copy.data(), copy.size(), pcm);
    }
    return 0;
}
