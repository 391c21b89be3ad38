/*
 * Reads and changes volumes, ports and device lists through libpulse's asynchronous calls, made to
 * look synchronous. Each public operation that needs the server opens a PulseSession, starts a
 * request whose callback fills a struct on the caller's stack, and turns the main loop on the
 * calling thread until that struct's done flag is set, the connection fails or the deadline
 * passes. Callbacks therefore run on the calling thread and need no locking. Setting a volume
 * first reads the line for its name and channel count, while switching a port relies on the input
 * name stored by the last rebuild.
 */
#include "devices/pulse_mixer.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <type_traits>

namespace vel {

namespace {

// These special names are resolved by the server, so a request follows whatever device is the
// default at that moment.
constexpr const char* kDefaultSink = "@DEFAULT_SINK@";
constexpr const char* kDefaultSource = "@DEFAULT_SOURCE@";

// One short connection to the sound server on a private main loop, driven by this thread
// with a deadline: a server that is missing or does not answer ends every wait in time.
class PulseSession {
public:
    // The deadline is fixed here and shared by connecting and every later wait of the session, so
    // several requests together still stay within one timeoutMs. Each early return leaves ready_
    // false, and the destructor copes with whatever was created so far.
    explicit PulseSession(int timeoutMs)
        : deadline_(std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs)) {
        loop_ = pa_mainloop_new();
        if (!loop_) return;
        ctx_ = pa_context_new(pa_mainloop_get_api(loop_), "roomclient mixer");
        if (!ctx_) return;
        // Never start a server of our own: no server means no mixer.
        if (pa_context_connect(ctx_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return;
        // The predicate also stops on a failed or terminated context, so the state is checked
        // again to tell success from failure.
        ready_ = runUntil([this] {
            const pa_context_state_t s = pa_context_get_state(ctx_);
            return s == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(s);
        }) && pa_context_get_state(ctx_) == PA_CONTEXT_READY;
    }
    // The context goes before the loop because it uses the loop's API.
    ~PulseSession() {
        if (ctx_) {
            pa_context_disconnect(ctx_);
            pa_context_unref(ctx_);
        }
        if (loop_) pa_mainloop_free(loop_);
    }
    PulseSession(const PulseSession&) = delete;
    PulseSession& operator=(const PulseSession&) = delete;

    bool ready() const { return ready_; }
    pa_context* context() const { return ctx_; }

    // Waits for the operation (which the callbacks complete by setting `done`). False on
    // time-out or a lost connection; the operation is cancelled then, so no callback runs
    // on the caller's released state.
    bool wait(pa_operation* op, const bool& done) {
        if (!op) return false;
        // An operation can stop running without its callback having delivered a result, so the
        // final word is `done`, not the operation's state.
        const bool ok = runUntil([&] {
            return done || pa_operation_get_state(op) != PA_OPERATION_RUNNING;
        }) && done;
        if (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_operation_cancel(op);
        pa_operation_unref(op);
        return ok;
    }

private:
    // Turns the loop one iteration at a time and tests the predicate between iterations; callbacks
    // fire inside these calls.
    template <class F>
    bool runUntil(F done) {
        while (!done()) {
            const auto left = std::chrono::duration_cast<std::chrono::microseconds>(
                deadline_ - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            // The timeout is in microseconds and capped at 50 ms, which also keeps the cast to int
            // in range: with 1200000 left it polls for at most 50000, with 30000 left for 30000.
            if (pa_mainloop_prepare(loop_, int(std::min<int64_t>(left.count(), 50000))) < 0) return false;
            if (pa_mainloop_poll(loop_) < 0) return false;
            if (pa_mainloop_dispatch(loop_) < 0) return false;
            // The last dispatch may have delivered the answer just before the connection was lost,
            // so the predicate is asked once more.
            if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(ctx_))) return done();
        }
        return true;
    }

    std::chrono::steady_clock::time_point deadline_;
    pa_mainloop* loop_ = nullptr;
    pa_context* ctx_ = nullptr;
    bool ready_ = false;
};

// What a sink or source info callback hands back.
struct LineInfo {
    bool done = false;
    bool found = false;
    pa_cvolume volume{};
    std::string name, description;
    std::vector<InputLine> ports;
};

// libpulse calls back once per entry and then once with a nonzero eol, negative on error. Both
// endings set done, so a failed lookup shows only as found staying false. Strings are copied
// because libpulse owns them only for the duration of the callback.
template <class Info>
void copyInfo(LineInfo& out, const Info* i, int eol) {
    if (eol) {
        out.done = true;
        return;
    }
    if (!i || out.found) return;
    // A speaker's monitor is not a microphone: with only that, there is no input.
    if constexpr (std::is_same_v<Info, pa_source_info>)
        if (i->monitor_of_sink != PA_INVALID_INDEX) return;
    out.found = true;
    out.volume = i->volume;
    out.name = i->name ? i->name : "";
    out.description = i->description ? i->description : out.name;
    for (uint32_t k = 0; k < i->n_ports; ++k) {
        const auto* p = i->ports[k];
        if (!p) continue;
        InputLine line;
        line.name = p->name ? p->name : "";
        line.description = p->description && *p->description ? p->description : line.name;
        // The active port is matched by name; without an active port no line is marked.
        line.active = i->active_port && i->active_port->name && p->name && line.name == i->active_port->name;
        // A port whose availability is unknown counts as available; only an explicit "no" clears
        // it.
        line.available = p->available != PA_PORT_AVAILABLE_NO;
        out.ports.push_back(std::move(line));
    }
}

// Any kind other than the speaker reads the source, so callers must reject unknown kinds first.
bool readLine(PulseSession& s, int kind, LineInfo& info) {
    pa_operation* op = nullptr;
    if (kind == kVolumeSpeaker) {
        op = pa_context_get_sink_info_by_name(
            s.context(), kDefaultSink,
            [](pa_context*, const pa_sink_info* i, int eol, void* u) { copyInfo(*static_cast<LineInfo*>(u), i, eol); },
            &info);
    } else {
        op = pa_context_get_source_info_by_name(
            s.context(), kDefaultSource,
            [](pa_context*, const pa_source_info* i, int eol, void* u) {
                copyInfo(*static_cast<LineInfo*>(u), i, eol);
            },
            &info);
    }
    return s.wait(op, info.done) && info.found;
}

struct Result {
    bool done = false;
    bool success = false;
};

// success is stored apart from done, so a refusal by the server ends the wait at once instead of
// running into the deadline.
void onSuccess(pa_context*, int success, void* u) {
    auto* r = static_cast<Result*>(u);
    r->success = success != 0;
    r->done = true;
}

struct DeviceList {
    bool done = false;
    std::vector<SoundDevice> devices;
};

// Same callback protocol as copyInfo, but each entry is kept, since this one serves the list
// requests.
template <class Info>
void addDevice(DeviceList& out, const Info* i, int eol) {
    if (eol) {
        out.done = true;
        return;
    }
    if (!i) return;
    if constexpr (std::is_same_v<Info, pa_source_info>)
        if (i->monitor_of_sink != PA_INVALID_INDEX) return;
    SoundDevice d;
    d.name = i->name ? i->name : "";
    d.description = i->description && *i->description ? i->description : d.name;
    out.devices.push_back(std::move(d));
}

struct ServerInfo {
    bool done = false;
    std::string defaultSink, defaultSource;
};

} // namespace

std::vector<SoundDevice> listSoundDevices(bool inputs, int timeoutMs) {
    PulseSession s(timeoutMs);
    if (!s.ready()) return {};
    ServerInfo server;
    // The result is not checked: if the server sends no info, the names stay empty and the list is
    // still requested, within what remains of the deadline.
    s.wait(pa_context_get_server_info(
               s.context(),
               [](pa_context*, const pa_server_info* i, void* u) {
                   auto* out = static_cast<ServerInfo*>(u);
                   if (i && i->default_sink_name) out->defaultSink = i->default_sink_name;
                   if (i && i->default_source_name) out->defaultSource = i->default_source_name;
                   out->done = true;
               },
               &server),
           server.done);
    DeviceList list;
    pa_operation* op =
        inputs ? pa_context_get_source_info_list(
                     s.context(),
                     [](pa_context*, const pa_source_info* i, int eol, void* u) {
                         addDevice(*static_cast<DeviceList*>(u), i, eol);
                     },
                     &list)
               : pa_context_get_sink_info_list(
                     s.context(),
                     [](pa_context*, const pa_sink_info* i, int eol, void* u) {
                         addDevice(*static_cast<DeviceList*>(u), i, eol);
                     },
                     &list);
    if (!s.wait(op, list.done)) return {};
    const std::string& def = inputs ? server.defaultSource : server.defaultSink;
    // The default is found by comparing names, as the list entries carry no such mark themselves.
    for (auto& d : list.devices) d.isDefault = d.name == def;
    return list.devices;
}

// ---- TAudioSet ----

TAudioSet& TAudioSet::instance() {
    static TAudioSet set(SystemClock::instance());
    return set;
}

TAudioSet::TAudioSet(const Clock& clock, int timeoutMs)
    : clock_(clock), timeoutMs_(timeoutMs), lastChange_(clock.tickMs()) {}

bool TAudioSet::SetVolume(int kind, uint32_t value) {
    const uint32_t now = clock_.tickMs();
    // A call turned away here does not move lastChange_, so rapid calls cannot postpone the next
    // change: after one at 100 ms, a call at 120 is refused and one at 130 goes through.
    if (tickDiff(now, lastChange_) < kVolumeMinIntervalMs) return false;
    lastChange_ = now;
    if (kind != kVolumeSpeaker && kind != kVolumeMicrophone) return false;
    PulseSession s(timeoutMs_);
    LineInfo info;
    // The channel count is needed to build a volume that fits the device. The write below uses the
    // name read here, so it reaches that same device even if the default changes in between.
    if (!s.ready() || !readLine(s, kind, info) || info.volume.channels == 0) return false;
    pa_cvolume v;
    // Each channel gets the same level, so earlier differences between channels are not kept. The
    // cap is one step below PA_VOLUME_NORM (65536).
    pa_cvolume_set(&v, info.volume.channels, pa_volume_t(std::min(value, kVolumeMax)));
    Result r;
    pa_operation* op = kind == kVolumeSpeaker
                           ? pa_context_set_sink_volume_by_name(s.context(), info.name.c_str(), &v, onSuccess, &r)
                           : pa_context_set_source_volume_by_name(s.context(), info.name.c_str(), &v, onSuccess, &r);
    return s.wait(op, r.done) && r.success;
}

uint32_t TAudioSet::GetVolume(int kind) const {
    if (kind != kVolumeSpeaker && kind != kVolumeMicrophone) return 0;
    PulseSession s(timeoutMs_);
    LineInfo info;
    // The validity check comes before averaging, so a volume without channels reads as 0.
    if (!s.ready() || !readLine(s, kind, info) || !pa_cvolume_valid(&info.volume)) return 0;
    // Channels at 65536 and 32768 give 49152; a line at exactly 65536 reads as 65535.
    return std::min<uint32_t>(pa_cvolume_avg(&info.volume), kVolumeMax);
}

// ---- TAudioInputSet ----

TAudioInputSet::TAudioInputSet(int timeoutMs) : timeoutMs_(timeoutMs) {}

// Old state is cleared before connecting, so a failure leaves an empty result rather than stale
// lines. References to elements of lines() do not survive this call.
bool TAudioInputSet::rebuild() {
    hasInput_ = false;
    inputName_.clear();
    inputDescription_.clear();
    lines_.clear();
    PulseSession s(timeoutMs_);
    LineInfo info;
    if (!s.ready() || !readLine(s, kVolumeMicrophone, info)) return false;
    hasInput_ = true;
    inputName_ = info.name;
    inputDescription_ = info.description;
    lines_ = std::move(info.ports);
    return true;
}

bool TAudioInputSet::click(size_t index) {
    if (index >= lines_.size()) return false;
    return selectPort(lines_[index].name);
}

// Needs an earlier successful rebuild, whose inputName_ is the device addressed here, even if the
// default input has changed since.
bool TAudioInputSet::selectPort(const std::string& port) {
    if (!hasInput_) return false;
    bool accepted = false;
    {
        // The inner scope closes this connection before rebuild opens its own. Each has its own
        // deadline, so with 1500 ms the waits can add up to 3000 ms.
        PulseSession s(timeoutMs_);
        if (s.ready()) {
            Result r;
            pa_operation* op = pa_context_set_source_port_by_name(s.context(), inputName_.c_str(),
                                                                  port.c_str(), onSuccess, &r);
            accepted = s.wait(op, r.done) && r.success;
        }
    }
    // When called from click, `port` refers to a string inside lines_, which this call clears, so
    // it must not be used afterwards.
    rebuild(); // show what the server now reports
    return accepted;
}

} // namespace vel
