/*
 * Drives PulseAudio's asynchronous client API as plain blocking calls. Each public call builds its
 * own Session, connects it, waits for its requests one after another and tears the connection
 * down, so Pulse itself holds no state between calls. Callbacks run on the calling thread while it
 * waits, and hand results back by writing into locals of the function that made the request. A
 * single deadline covers the connection and all requests of a call together.
 */
#include <pulse/pulseaudio.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>

#include "platform/sound/sound.h"

namespace platform::sound {
namespace {

using Clock = std::chrono::steady_clock;

// A sound server that does not answer within this holds up no caller longer.
constexpr auto kLimit = std::chrono::seconds(1);
// The server's name for whatever sink is the default now.
constexpr const char* kDefaultSink = "@DEFAULT_SINK@";

// One connection to the sound server for one call, run on the calling thread.
class Session {
 public:
  // The clock starts here, before connecting, so a slow connection leaves less time for the
  // requests that follow.
  Session() : loop_(pa_mainloop_new()), deadline_(Clock::now() + kLimit) {
    if (loop_) context_ = pa_context_new(pa_mainloop_get_api(loop_), "Tavlo");
  }
  ~Session() {
    // The context works through the main loop's API, so it has to be released before the loop is
    // freed.
    if (context_) {
      pa_context_disconnect(context_);
      pa_context_unref(context_);
    }
    if (loop_) pa_mainloop_free(loop_);
  }
  // The destructor releases raw handles, so a copy would release them twice.
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  bool connect() {
    if (!context_) return false;
    // The flag keeps the library from starting a server where none is running. The null server
    // name leaves the choice to the library's usual lookup.
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return false;
    pa_context_state_t state = PA_CONTEXT_UNCONNECTED;
    bool settled = runUntil([&] {
      state = pa_context_get_state(context_);
      // Waiting also ends when the connection fails or is terminated, so an unreachable server is
      // reported at once instead of at the deadline.
      return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
    });
    return settled && state == PA_CONTEXT_READY;
  }

  // Runs the operation to its end; false when it could not start or ran out of time.
  bool wait(pa_operation* operation) {
    // The library returns null when it could not issue the request.
    if (!operation) return false;
    // A cancelled operation also leaves the running state. True therefore means only that the
    // operation ended, not that the server agreed; callers learn that from their callbacks.
    bool done = runUntil([&] { return pa_operation_get_state(operation) != PA_OPERATION_RUNNING; });
    pa_operation_unref(operation);
    return done;
  }

  pa_context* context() { return context_; }

 private:
  bool runUntil(const std::function<bool()>& done) {
    while (!done()) {
      auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline_ - Clock::now());
      // A negative timeout would make the poll below block without limit, so time that has run out
      // must be caught first. The limit of one second is at most 1000000 microseconds, which fits
      // an int.
      if (left.count() <= 0) return false;
      // One turn of the loop is prepare, poll, dispatch, in that order. Callbacks fire in the
      // dispatch step, after which the condition is tested again.
      if (pa_mainloop_prepare(loop_, int(left.count())) < 0) return false;
      if (pa_mainloop_poll(loop_) < 0) return false;
      if (pa_mainloop_dispatch(loop_) < 0) return false;
    }
    return true;
  }

  pa_mainloop* loop_;
  pa_context* context_ = nullptr;
  Clock::time_point deadline_;
};

struct SinkInfo {
  std::string name;
  pa_cvolume volume{};
  bool muted = false;
  bool found = false;
};

// The default sink; nothing when the server has none.
std::optional<SinkInfo> defaultSink(Session& session) {
  SinkInfo sink;
  auto got = [](pa_context*, const pa_sink_info* info, int eol, void* into) {
    // The library calls once for each entry and once more to mark the end or an error, then
    // without an entry.
    if (eol || !info) return;
    auto& sink = *static_cast<SinkInfo*>(into);
    // The info and its strings last only for the callback, so they are copied out here.
    sink.name = info->description ? info->description : info->name;
    sink.volume = info->volume;
    sink.muted = info->mute != 0;
    sink.found = true;
  };
  if (!session.wait(pa_context_get_sink_info_by_name(session.context(), kDefaultSink, got, &sink)))
    return std::nullopt;
  // An operation can end without delivering a sink, so its end alone does not prove there is one.
  if (!sink.found) return std::nullopt;
  return sink;
}

// What the server calls the default sink and the default source now.
struct ServerDefaults {
  std::string sink;
  std::string source;
};

// A default the server does not name stays an empty string, which devices() treats as no default.
std::optional<ServerDefaults> serverDefaults(Session& session) {
  ServerDefaults defaults;
  auto got = [](pa_context*, const pa_server_info* info, void* into) {
    if (!info) return;
    auto& defaults = *static_cast<ServerDefaults*>(into);
    if (info->default_sink_name) defaults.sink = info->default_sink_name;
    if (info->default_source_name) defaults.source = info->default_source_name;
  };
  if (!session.wait(pa_context_get_server_info(session.context(), got, &defaults))) {
    return std::nullopt;
  }
  return defaults;
}

// A device as the list callbacks hand it over, before `current` is known.
template <typename Info>
Device deviceOf(const Info& info) {
  Device device;
  device.uid = info.name ? info.name : "";
  device.name = info.description ? info.description : device.uid;
  device.transport = transport_kind([&](std::string_view key) -> std::optional<std::string> {
    // The key is copied into a string because the C call needs a terminating zero, which a
    // string_view does not promise.
    const char* value = pa_proplist_gets(info.proplist, std::string(key).c_str());
    if (!value) return std::nullopt;
    return std::string(value);
  });
  return device;
}

std::vector<Device> listDevices(Session& session, Direction direction) {
  std::vector<Device> devices;
  pa_operation* operation = nullptr;
  if (direction == Direction::output) {
    auto got = [](pa_context*, const pa_sink_info* info, int eol, void* into) {
      if (eol || !info) return;
      static_cast<std::vector<Device>*>(into)->push_back(deviceOf(*info));
    };
    operation = pa_context_get_sink_info_list(session.context(), got, &devices);
  } else {
    auto got = [](pa_context*, const pa_source_info* info, int eol, void* into) {
      // A sink's monitor plays back what the sink plays: not a device the user speaks into.
      if (eol || !info || info->monitor_of_sink != PA_INVALID_INDEX) return;
      static_cast<std::vector<Device>*>(into)->push_back(deviceOf(*info));
    };
    operation = pa_context_get_source_info_list(session.context(), got, &devices);
  }
  // A list cut off by the deadline is dropped whole, so callers never take part of it for all
  // devices.
  if (!session.wait(operation)) return {};
  return devices;
}

void setMuted(Session& session, bool muted) {
  (void)session.wait(pa_context_set_sink_mute_by_name(session.context(), kDefaultSink,
                                                      muted ? 1 : 0, nullptr, nullptr));
}

class Pulse final : public SoundDevices {
 public:
  std::vector<Device> devices(Direction direction) override {
    Session session;
    if (!session.connect()) return {};
    auto defaults = serverDefaults(session);
    auto devices = listDevices(session, direction);
    std::string current;
    // If the defaults could not be fetched, the devices are still returned, with none marked
    // current.
    if (defaults) current = direction == Direction::output ? defaults->sink : defaults->source;
    // The emptiness test keeps a device without a name from matching a missing default.
    for (auto& device : devices) device.current = !current.empty() && device.uid == current;
    return devices;
  }

  bool set_default(Direction direction, const std::string& uid) override {
    Session session;
    if (!session.connect()) return false;
    auto devices = listDevices(session, direction);
    // The list holds one direction and leaves out monitors, so a source's name is refused for
    // output and a sink's monitor for input.
    bool known = std::any_of(devices.begin(), devices.end(),
                             [&](const Device& device) { return device.uid == uid; });
    if (!known) return false;
    // Stays 0 unless the callback reports success, so a request that ends without an answer counts
    // as failed.
    int succeeded = 0;
    auto done = [](pa_context*, int success, void* into) { *static_cast<int*>(into) = success; };
    pa_operation* operation =
        direction == Direction::output
            ? pa_context_set_default_sink(session.context(), uid.c_str(), done, &succeeded)
            : pa_context_set_default_source(session.context(), uid.c_str(), done, &succeeded);
    return session.wait(operation) && succeeded;
  }

  std::optional<MainOutput> main_output() override {
    Session session;
    if (!session.connect()) return std::nullopt;
    auto sink = defaultSink(session);
    if (!sink) return std::nullopt;
    // The channels are averaged: one at 100% and one at 50% give 0.75.
    double volume = double(pa_cvolume_avg(&sink->volume)) / double(PA_VOLUME_NORM);
    // The server allows more than full volume; the system's scale ends at full.
    return MainOutput{sink->name, std::min(volume, 1.0), sink->muted};
  }

  void set_main_volume(double volume) override {
    // Written as a negation so that NaN, which fails every comparison, becomes 0 along with
    // negative values.
    if (!(volume >= 0)) volume = 0;
    volume = std::min(volume, 1.0);
    Session session;
    if (!session.connect()) return;
    auto sink = defaultSink(session);
    if (!sink) return;
    pa_cvolume target;
    // Every channel gets the same level, and the sink was read first to learn how many it has.
    // PA_VOLUME_NORM is 65536, so 0.25 becomes 16384.
    pa_cvolume_set(&target, std::max<uint8_t>(sink->volume.channels, 1),
                   pa_volume_t(std::lround(volume * PA_VOLUME_NORM)));
    (void)session.wait(pa_context_set_sink_volume_by_name(session.context(), kDefaultSink, &target,
                                                          nullptr, nullptr));
    // Unmuting comes after the volume request, so sound returns at the new level. At 0 the mute is
    // left as it was.
    if (volume > 0) setMuted(session, false);
  }

  void set_main_muted(bool muted) override {
    Session session;
    if (session.connect()) setMuted(session, muted);
  }
};

}  // namespace

std::unique_ptr<SoundDevices> create_pulse() {
  return std::make_unique<Pulse>();
}

}  // namespace platform::sound
