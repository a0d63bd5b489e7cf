#include "Mac/Model/ServerModel.h"

#include <unistd.h>
#include <cstdint>

#include <QTimer>
#include <nlohmann/json.hpp>

#include "Mac/Model/AppServices.h"
#include "Mac/Model/DaemonClient.h"
#include "Mac/Model/DevicesModel.h"
#include "Mac/Model/GeneralModel.h"
#include "Mac/Model/ModelRelay.h"
#include "common/json.h"

namespace tavlo {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// The status poll waits as long as any request of the app may.
constexpr auto kStatusLimit = 60s;

// Whether `pid` is a whole number that names this process; compared at full width, so a value
// beyond 32 bits never matches.
bool fitsThisProcess(const json& pid) {
  if (pid.is_number_unsigned()) return pid.get<uint64_t>() == uint64_t(::getpid());
  return pid.is_number_integer() && pid.get<int64_t>() == ::getpid();
}

}  // namespace

ServerModel::ServerModel(AppServices& services, DaemonClient& daemon, DevicesModel& devices,
                         const GeneralModel& general, std::chrono::milliseconds restartPollDelay)
    : services_(services),
      daemon_(daemon),
      devices_(devices),
      general_(general),
      restartPollDelay_(restartPollDelay),
      relay_(std::make_shared<ModelRelay>(this)) {
  connect(&general, &GeneralModel::pausedChanged, this, &ServerModel::sayHello);
}

ServerModel::~ServerModel() {
  relay_->close();
}

void ServerModel::refresh(std::function<void()> done) {
  daemon_.send({"GET", "/local/status", std::nullopt, "", kStatusLimit},
               [relay = relay_, this, done](Result<LocalReply> reply) {
                 relay->post([this, done, reply] {
                   applyStatus(reply);
                   if (done) done();
                 });
               });
}

void ServerModel::applyStatus(const Result<LocalReply>& reply) {
  // Any reply whose body is a JSON object counts as an answer, whatever its status.
  json status = reply ? parse_json<json>(reply->body) : json();
  if (!status.is_object()) {
    assignField(this, problem_, services_.serverProblem(), &ServerModel::problemChanged);
    assignField(this, running_, false, &ServerModel::runningChanged);
    return;
  }
  assignField(this, problem_, std::string(), &ServerModel::problemChanged);
  assignField(this, running_, true, &ServerModel::runningChanged);
  assignField(this, version_, json_string(status, "version").value_or(""),
              &ServerModel::versionChanged);
  auto pid = status.find("appPid");
  // A daemon that does not say what it holds (an older one) is not told again and again.
  auto paused = json_bool(status, "paused");
  if (pid == status.end() || !fitsThisProcess(*pid) || (paused && *paused != general_.paused())) {
    sayHello();
  }
  devices_.applyStatus(status);
}

void ServerModel::sayHello() {
  AppWatch::hello(daemon_, general_.paused());
}

void ServerModel::restart() {
  services_.restartLaunchAgent();
  QTimer::singleShot(restartPollDelay_, this, [this] { refresh(); });
}

}  // namespace tavlo
