#include "doctor/startup_walk.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/file_read.h"
#include "base/path.h"
#include "base/scoped_fd.h"
#include "base/secret_buffer.h"
#include "base/trim.h"
#include "channel/channel_check.h"
#include "channel/hello.h"
#include "check/self_check.h"
#include "control/control_files.h"
#include "control/control_record.h"
#include "doctor/advice.h"
#include "doctor/doctor_output.h"
#include "doctor/failed_step.h"
#include "doctor/mcp_walk.h"
#include "json/json.h"
#include "report/failure_report.h"

namespace halvoren {
namespace {

std::string KindOf(mode_t mode) {
  if (S_ISREG(mode)) return "a regular file";
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISFIFO(mode)) return "a FIFO";
  return "a device";
}

std::string OwnerText(uid_t owner) {
  if (owner == ::geteuid()) return "uid " + Decimal(owner) + " (yours)";
  return "uid " + Decimal(owner) + " (you are uid " + Decimal(::geteuid()) + ")";
}

// The permission bits in octal, "0600".
std::string ModeText(mode_t mode) {
  std::string text(4, '0');
  unsigned bits = mode & 07777;
  for (size_t i = text.size(); i-- > 0; bits >>= 3) text[i] = static_cast<char>('0' + (bits & 7));
  return text;
}

// Why ReadFileBounded gave nothing for `path`, as far as its metadata tells.
std::string WhyUnread(const std::string& path, size_t cap) {
  if (HasDotDotComponent(path)) {
    return Quoted(path) + " has a \"..\" component, which is not followed";
  }
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return "nothing at " + Quoted(path);
  if (!S_ISREG(status.st_mode)) {
    return Quoted(path) + " is " + KindOf(status.st_mode) + ", not a regular file";
  }
  if (static_cast<uint64_t>(status.st_size) > cap) {
    return Quoted(path) + " holds " + Decimal(status.st_size) + " bytes, more than the " +
           Decimal(static_cast<int64_t>(cap)) + " allowed";
  }
  return Quoted(path) + " cannot be read (owner " + OwnerText(status.st_uid) + ", mode " +
         ModeText(status.st_mode) + ")";
}

// The command name the process table gives `pid`; empty when it has none to give.
std::string ProcessName(int32_t pid) {
  const std::optional<std::string> name = ReadFileBounded("/proc/" + Decimal(pid) + "/comm", 64);
  return name ? Printable(TrimAsciiWhitespace(*name)) : std::string();
}

std::string Running(int32_t pid) {
  const std::string name = ProcessName(pid);
  return name.empty() ? "running" : "running, " + name;
}

// What to do when no control record could be read from `path`, found through `choice`.
std::string_view NoRecordAdvice(const std::string& path, const ControlDirChoice& choice) {
  struct stat file {};
  if (!choice.path.empty() && !HasDotDotComponent(path) && ::lstat(path.c_str(), &file) == 0) {
    return "Something else than the browser's control record is in its place: remove it, then "
           "restart the Halvoren browser.";
  }
  if (choice.rule == ControlDirRule::kSwitch) {
    return "Start the Halvoren browser; if it is running, check that --halvoren-control-dir= "
           "names the directory it publishes in.";
  }
  return AdviceFor(Failure::kNoControlRecord);
}

// The control record's step. Returns the record, or nothing after writing the failed step.
std::optional<ControlRecord> RecordStep(DoctorOutput& out, const ControlDirChoice& choice,
                                        int& status) {
  constexpr std::string_view kStep = "control.json";
  const std::string& control_dir = choice.path;
  const std::string path = JoinPath(control_dir, kControlRecordName);
  std::optional<ControlRecord> record = ReadControlRecord(control_dir);
  if (record) {
    out.Step(Mark::kPassed, kStep,
             Quoted(path) + ": pid " + Decimal(record->pid) + " (" + Running(record->pid) +
                 "), protocol " + Decimal(record->protocol) + ", channel " +
                 Quoted(record->channel));
    return record;
  }
  const ControlRecordFacts facts = InspectControlRecord(control_dir);
  std::string seen;
  std::string_view advice;
  switch (RecordedFailure()) {
    case Failure::kNoControlRecord:
      seen = control_dir.empty() ? "no control directory to look in"
                                 : WhyUnread(path, kControlRecordMaxBytes);
      advice = NoRecordAdvice(path, choice);
      break;
    case Failure::kControlDamaged:
      seen = Quoted(path) + " (" + Decimal(static_cast<int64_t>(facts.bytes)) +
             " bytes) is no control record: it needs a non-empty \"channel\" string, a \"pid\" "
             "above 0 and a whole-number \"protocol\"";
      break;
    case Failure::kBrowserNotRunning: {
      const int32_t pid = facts.record ? facts.record->pid : 0;
      // The run's test fails for another user's process too; the doctor tells the two apart.
      const bool foreign = pid > 0 && ::kill(pid, 0) != 0 && errno == EPERM;
      seen = Quoted(path) + ": pid " + Decimal(pid) +
             (foreign ? " is a process of another user" : " is not running");
      if (foreign) {
        advice =
            "Either these are another user's files (run the client as the user who runs the "
            "browser) or the browser has ended and its pid went to another process: start the "
            "Halvoren browser again.";
      }
      break;
    }
    default: {
      const int32_t protocol = facts.record ? facts.record->protocol : 0;
      seen = Quoted(path) + ": protocol " + Decimal(protocol) + ", where this shim speaks " +
             Decimal(kProtocolVersion);
      break;
    }
  }
  status = FailedStep(out, kStep, seen, advice);
  return std::nullopt;
}

// The channel's step. Returns false after writing the failed step.
bool ChannelStep(DoctorOutput& out, const std::string& channel_path, const ControlRecord& record,
                 int& status) {
  constexpr std::string_view kStep = "channel";
  const std::string address =
      "an address of " + Decimal(static_cast<int64_t>(channel_path.size() + 1)) +
      " bytes (at most " + Decimal(static_cast<int64_t>(kSocketPathLimit)) + ")";
  struct stat file {};
  const bool present = ::lstat(channel_path.c_str(), &file) == 0;
  if (CheckChannel(channel_path, record)) {
    out.Step(Mark::kPassed, kStep,
             Quoted(channel_path) + ": a socket of " + OwnerText(file.st_uid) + ", " + address);
    return true;
  }
  std::string seen;
  std::string_view advice;
  switch (RecordedFailure()) {
    case Failure::kChannelUnexpected:
      if (!ChannelPathsMatch(record.channel, channel_path)) {
        seen = "control.json names " + Quoted(record.channel) + ", where this directory's is " +
               Quoted(channel_path);
        break;
      }
      seen = Quoted(channel_path) + " needs " + address;
      advice =
          "The path is too long for a Unix socket address: give the browser and the shim "
          "(--halvoren-control-dir=) a control directory with a shorter path.";
      break;
    case Failure::kChannelMissing:
      seen = present ? Quoted(channel_path) + " is " + KindOf(file.st_mode) + ", not a socket"
                     : "nothing at " + Quoted(channel_path);
      break;
    default:
      seen = Quoted(channel_path) + " is a socket of " + OwnerText(file.st_uid);
      break;
  }
  status = FailedStep(out, kStep, seen, advice);
  return false;
}

// The token's step: its size, owner and mode, never a byte of it. Returns the token, or nothing
// after writing the failed step.
std::optional<SecretBuffer> TokenStep(DoctorOutput& out, const std::string& control_dir,
                                      int& status) {
  constexpr std::string_view kStep = "control.token";
  const std::string path = JoinPath(control_dir, kTokenName);
  std::optional<SecretBuffer> token = ReadAccessToken(control_dir);
  if (!token) {
    status = FailedStep(out, kStep, WhyUnread(path, kTokenMaxBytes));
    return std::nullopt;
  }
  struct stat file {};
  std::string seen = Quoted(path) + ": present";
  if (::stat(path.c_str(), &file) == 0) {
    seen += ", " + Decimal(file.st_size) + " bytes, owner " + OwnerText(file.st_uid) + ", mode " +
            ModeText(file.st_mode);
  }
  out.Step(Mark::kPassed, kStep, seen);
  return token;
}

// The connect's steps, as ConnectChannel takes them, with the peer looked at before it is judged.
// Returns the connected channel, or an empty holder after writing the failed step.
ScopedFd ConnectStep(DoctorOutput& out, const std::string& channel_path,
                     const ControlRecord& record, int& status) {
  constexpr std::string_view kStep = "connect";
  ScopedFd channel = OpenChannelSocket();
  if (!channel.valid()) {
    status = FailedStep(out, kStep, "the system refused a new Unix socket");
    return channel;
  }
  const int64_t start = MonotonicMicros();
  if (!ConnectToPath(channel.get(), channel_path)) {
    const bool waited = MonotonicMicros() - start >= kConnectTimeout;
    status = FailedStep(out, kStep,
                        waited ? Quoted(channel_path) + " took no connection within " +
                                     Decimal(kConnectTimeout / 1'000'000) + " s"
                               : "nobody accepts connections on " + Quoted(channel_path));
    return ScopedFd();
  }
  const std::optional<Peer> peer = PeerOf(channel.get());
  std::string seen = "the kernel does not say who answers";
  if (peer) {
    // Only the record's pid is looked up in the process table; the peer is told by its pid.
    seen = "answered by pid " + Decimal(peer->pid) +
           (peer->pid == record.pid ? " (control.json's)"
                                    : ", not control.json's pid " + Decimal(record.pid)) +
           ", " + OwnerText(peer->uid);
  }
  if (!PeerIsOurUser(channel.get())) {
    status = FailedStep(out, kStep, seen);
    return ScopedFd();
  }
  out.Step(Mark::kPassed, kStep, seen);
  return channel;
}

// The hello, as check mode sends it: no engine run. Returns false after writing the failed step.
bool HelloStep(DoctorOutput& out, int channel, std::string_view token, std::string& pending,
               int& status) {
  constexpr std::string_view kStep = "hello";
  JsonValue reply;
  if (RunHello(channel, token, {}, true, pending, reply)) {
    const std::string version = BrowserVersionOf(reply);
    out.Step(Mark::kPassed, kStep,
             version.empty() ? "accepted; the reply names no browser version"
                             : "accepted by browser version " + Quoted(version));
    return true;
  }
  std::string seen;
  switch (RecordedFailure()) {
    case Failure::kHelloNotSent:
      seen = "the hello could not be written: the browser closed the connection";
      break;
    case Failure::kHelloNoReply:
      seen = "no reply line within " + Decimal(kLineTimeout / 1'000'000) +
             " s, or the browser closed the connection";
      break;
    default: {
      // The browser's words as the run reports them, the token already taken out.
      const std::optional<ReportedFailure> failure = LastReport();
      const std::string_view prefix = RowOf(Failure::kHelloRefused).message;
      seen = "refused: " + Quoted(failure ? failure->message.substr(prefix.size()) : "");
      break;
    }
  }
  status = FailedStep(out, kStep, seen);
  return false;
}

}  // namespace

int WalkStartUp(DoctorOutput& out, const ControlDirChoice& choice) {
  int status = 0;
  const std::string& control_dir = choice.path;
  const std::optional<ControlRecord> record = RecordStep(out, choice, status);
  if (!record) return status;
  const std::string channel_path = ExpectedChannelPath(control_dir);
  if (!ChannelStep(out, channel_path, *record, status)) return status;
  // Kept to the walk's end, since the browser may quote it in any reply, and wiped then.
  const std::optional<SecretBuffer> token = TokenStep(out, control_dir, status);
  if (!token) return status;
  const ScopedFd channel = ConnectStep(out, channel_path, *record, status);
  if (!channel.valid()) return status;
  std::string pending;
  if (!HelloStep(out, channel.get(), token->view(), pending, status)) return status;
  return WalkMcp(out, channel.get(), pending, token->view());
}

}  // namespace halvoren
