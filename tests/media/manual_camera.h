#pragma once
// A camera driven by the test: start() keeps the handler, the test calls it with pictures.
#include <string>

#include "media/video_send.h"

namespace vel::test {

struct ManualCamera : VideoCamera {
    FrameHandler h;
    std::string name() const override { return "manual"; }
    bool start(int, int, FrameHandler f) override {
        h = std::move(f);
        return true;
    }
    void stop() override {}
};

} // namespace vel::test
