// Fixture files standing in for the HID temperature services and the IOReport energy channels.

#include <nlohmann/json.hpp>

#include "common/files.h"
#include "common/json.h"
#include "platform/sensors/sensors.h"

namespace platform::sensors {
namespace {

using Json = nlohmann::json;

// Parsing runs with exceptions off, so malformed text yields a discarded value, which is not an
// array. An unreadable file, bad JSON and a top-level object therefore all end as nothing, while
// an empty array is a valid result.
std::optional<Json> read_array(const std::string& path) {
  auto file = tavlo::read_file(path);
  if (file.status != tavlo::ReadStatus::kOk) return std::nullopt;
  auto document = Json::parse(file.bytes, nullptr, false);
  if (!document.is_array()) return std::nullopt;
  return document;
}

class FixtureTemperatures : public TemperatureSensors {
 public:
  explicit FixtureTemperatures(std::string path) : path_(std::move(path)) {}

  // Reads the file again on each call and is lenient: a failed read gives an empty list, an entry
  // that is not an object is skipped, and a missing or mistyped field stays unset while its
  // service is still reported.
  std::vector<TemperatureService> services() override {
    std::vector<TemperatureService> services;
    auto document = read_array(path_);
    if (!document) return services;
    for (const Json& entry : *document) {
      if (!entry.is_object()) continue;
      TemperatureService service;
      if (auto product = entry.find("product"); product != entry.end() && product->is_string()) {
        service.product = product->get<std::string>();
      }
      if (auto celsius = entry.find("celsius"); celsius != entry.end() && celsius->is_number()) {
        service.celsius = celsius->get<double>();
      }
      services.push_back(std::move(service));
    }
    return services;
  }

 private:
  std::string path_;
};

class FixtureEnergy : public EnergyCounters {
 public:
  explicit FixtureEnergy(std::string path) : path_(std::move(path)) {}

  // Stricter than the temperatures: one malformed entry fails the whole sample, because `delta`
  // pairs channels by position and a dropped entry would shift those after it.
  std::optional<EnergySample> sample() override {
    auto document = read_array(path_);
    if (!document) return std::nullopt;
    EnergySample sample;
    for (const Json& entry : *document) {
      if (!entry.is_object()) return std::nullopt;
      EnergyChannel channel;
      auto name = entry.find("name");
      auto unit = entry.find("unit");
      auto value = entry.find("value");
      // Each end check must come before the dereference beside it; the last test also stores the
      // integer in `channel.value`.
      if (name == entry.end() || !name->is_string() || unit == entry.end() || !unit->is_string() ||
          value == entry.end() || !tavlo::read_json_int64(*value, channel.value)) {
        return std::nullopt;
      }
      channel.name = name->get<std::string>();
      channel.unit = unit->get<std::string>();
      sample.channels.push_back(std::move(channel));
    }
    return sample;
  }

  // Channel by channel, in order: the growth of each counter.
  std::optional<std::vector<EnergyChannel>> delta(const EnergySample& previous,
                                                  const EnergySample& next) override {
    if (previous.channels.size() != next.channels.size()) return std::nullopt;
    std::vector<EnergyChannel> channels = next.channels;
    for (std::size_t i = 0; i < channels.size(); ++i) {
      // Equal counts are not enough: a renamed or reordered channel gives nothing, not a
      // difference between unrelated counters.
      if (previous.channels[i].name != channels[i].name) return std::nullopt;
      // `channels` began as a copy of `next`, so names and units come from there; 100 followed by
      // 350 leaves 250.
      channels[i].value -= previous.channels[i].value;
    }
    return channels;
  }

 private:
  std::string path_;
};

}  // namespace

// This read only decides whether the source exists. Its contents are dropped, since the object
// rereads the path later.
std::unique_ptr<TemperatureSensors> open_fixture_temperatures(const std::string& path) {
  if (!read_array(path)) return nullptr;
  return std::make_unique<FixtureTemperatures>(path);
}

std::unique_ptr<EnergyCounters> open_fixture_energy(const std::string& path) {
  if (!read_array(path)) return nullptr;
  return std::make_unique<FixtureEnergy>(path);
}

}  // namespace platform::sensors
