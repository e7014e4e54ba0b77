// The session keeper of --halvoren-reconnect as a state machine that does no I/O: it makes no
// system call, reads no clock and touches no report state. It is fed events (bytes from either
// side, ends, a start-up attempt's outcome, the time) and answers each with actions (bytes for
// either side, lines for standard error, a start-up attempt to run, when to wake it, the exit
// status), which a small driver (session.cc) carries out. Every transition can so be driven by
// a test or a simulation at any byte and any instant.
//
// The states, and what each reads:
//   late wait   the first start-up met a failure that may pass by itself (MayPassByItself: a
//               browser starting or going): attempts with back-off until kLateBrowserWaitMs
//               after the run's start, while the client's requests wait unread in its pipe. A
//               client that hangs up meanwhile ends the run at once as without the switch.
//   failed run  the late wait met a client that hung up: the recorded report is written, the
//               client is read to its end, its requests are answered with the failure, and the
//               run ends with the failure's status.
//   away        no channel: the client is read and each request is answered by the shim with
//               the last real reason; attempts with back-off.
//   replay      a new channel of a stateful session: the kept opening went out under
//               kReplayId; the client is not read until it is answered (so nothing has to be
//               held), at most kReplayWaitMs, after which the browser counts as away. The
//               browser's lines meanwhile are held to their end, to tell the replay's answer
//               from what goes to the client; one too long to hold is dropped, since before its
//               opening is answered a server sends nothing but pings and logs. A request of
//               the new browser's held meanwhile (see the browser's requests) does not stop the
//               reading: the answer may be right behind it, and the client, not read, could not
//               end the hold. What follows the request waits behind it (up to
//               kMaxKeptLineBytes, what is more dropped), and the hold's wait starts when the
//               session goes on.
//   connected   bytes pass both ways unchanged, as views of the bytes read, while both
//               scanners follow them ("the session goes on").
//   ended       the exit status is given; no event is taken.
// Each state is a struct holding what lives only as long as it does (whether an attempt is under
// way while seeking, whether "back" is still due while away or replaying, the late wait's last
// failure), so that leaving it drops that. The data of a channel (its scanner, its line in
// progress, the requests of its browser's, what is held of it, its quiet time) lives in a Channel
// that exists only while the channel is open, and the client's line in progress in a ClientLine
// dropped at its end. What outlives a state says why where it is kept: the back-off (Retry), the
// void requests, the reason the shim answers with. Every deadline is one row of DueAt, from which
// Step both fires what is due, in a fixed order, and takes when to wake. A failed write to the
// channel is no loss until what the browser sent before it has been read: the machine then stops
// reading the client and reads the browser until its end or kSessionQuietMs of quiet. After the
// client's input ends the machine ends within that same quiet time.
//
// Decisions, and why:
// - Back-off: 100 ms doubling to 1 s between attempts, and as long after a lost channel. It
//   restarts (next attempt at once) only when the channel lost had carried the session on for
//   kMaxRetryMs (its replay answered, or nothing to replay) before it went: a browser that admits
//   us and then dies, or never answers the replay, cannot reset it, and one that has worked for
//   a second is worth trying again at once. Counting from the loss too means that the client,
//   unread while a replay was awaited, is read and answered before the next browser is tried.
// - "lost" and "back" on standard error come in pairs and only for a session that had gone on:
//   a channel that dies before its replay is answered says nothing. Without a replay (the
//   stateless era) the session goes on from the hello, so a browser flapping right after it
//   costs a pair of lines per attempt, at the pace of the back-off.
// - What the shim answers in the browser's place: a `tools/call` gets a failed tool result
//   (isError, one text item: the reason and kRetrySuffix), which clients show the model, where
//   several hide a protocol error; every other request gets the JSON-RPC error of
//   BuildErrorAnswer; the answers to a batch are one array on one line (AppendLineAnswers,
//   shared with the start-up failure's answerer). After a client left during the late wait all
//   get the error, as without the switch.
// - A client line begun while there was no channel, or on an earlier channel, never reaches the
//   browser in part: the machine reads it to its end and answers its requests itself, whatever
//   the line's length (the browser takes longer lines than the start-up's answerer, and the
//   scanner has the ids when the line ends; nothing of the line is kept). Attempts therefore
//   need not wait for the client's line to end. A line cut by the loss of its channel is
//   treated alike from the cut on; requests of it that had already gone to the browser are
//   answered with the loss.
// - The era of a session: stateful once the client has sent `initialize` (on any line), else
//   stateless. In the stateless era a tool result the shim writes carries
//   "resultType":"complete", as the results of that revision do.
// - The opening: the session's first `initialize` is kept at once (a replay of it is what a
//   browser that took it and went needs); a later one replaces it, and clears the
//   `notifications/initialized` that followed it, only once the browser has answered it with a
//   result: a refused one, or one lost unanswered, leaves the session as it was. One accepted
//   that cannot be kept (too long, in a batch) leaves none, as does one cut by a loss: the one
//   before belongs to a session the client has given up. The replay sends the kept opening and
//   then `notifications/initialized` when the client had sent it after that opening.
// - The replay's answer is judged by what the scanner follows as it passes, whatever its length:
//   a result in the session's protocol version lets the session go on; a result in another
//   version ends the run (status 1: the client's session cannot be had); an error counts as the
//   browser being away, and its message reaches standard error ("The browser refused to open
//   the session again: ...", once per distinct message, its control characters written out) and
//   the client's answers; "did not answer initialize" is said only when nothing came within
//   kReplayWaitMs.
// - Ids: a request and an answer match when their ids are equal JSON values, however spelled
//   (IdKey); an answer of the browser's whose numeric id equals no waiting request's exactly
//   but equals one's as a double (IdAsDouble) is that request's answer, as JavaScript and
//   Python clients take it, so that a browser holding ids as doubles is not answered twice.
// - Waiting requests: at kMaxTrackedRequests the client is no longer read until the browser has
//   answered some; a batch that goes past the bound nevertheless is passed on, its requests
//   beyond kMaxTrackedRequests + kMaxAnsweredBatch untracked: the shim never answers those
//   itself, so no request is answered twice. A request whose id is longer than kMaxIdBytes is
//   never tracked either. A client that hangs up while the bound holds it unread is taken as
//   ended (the quiet time counted from the hang-up and the browser's last bytes): a browser
//   that never answers would otherwise keep the run alive forever.
// - A response of the browser's counts (leaves the waiting list) once its line has reached the
//   client whole, or lacked only the line feed the machine adds at a loss: of a batch reply cut
//   short the client gets no answer, so the shim answers its requests. The shim's own answers
//   never go into the middle of a line of the browser's: they wait for its end.
// - The browser's own requests (`sampling/createMessage`, `elicitation/create`, `roots/list`,
//   `ping`, ...) are followed per channel once their line has reached the client. At a loss the
//   client gets `notifications/cancelled` for each it has not answered: they are void, and its
//   answer to one must not reach a later browser, which numbers its requests afresh and would
//   take that answer for its own request's. So for kVoidAnswerWaitMs after the loss, and after
//   each line the client writes since (an answer may follow a line it was writing when told),
//   and while a request of the new browser's is held under a void id (see below), the client's
//   lines to the browser are held to their end (up to kMaxKeptLineBytes; a longer
//   one goes on as it comes) and one that answers a void request is dropped. A request of the
//   new browser under the id of a void one the client has not answered could not be told from
//   it by the answer: that line is held, and the browser not read, until the client has
//   answered the old one (that answer dropped) or kReplayWaitMs has passed, counted from when
//   the client is read (after the replay) and cut short when the client can answer no more
//   browser (its input ended, or a write to the channel failed); then it goes on and the old one
//   is forgotten. A client that answers a void request does so at once or not at
//   all, so the hold costs the new browser nothing but in that case. A batch line held so goes
//   on without its answers to void requests, the bytes of its other members unchanged, or not
//   at all when nothing else is left of it: a void answer in a batch would otherwise reach the
//   new browser as one to its held request of that id.
// - A `subscriptions/listen` request (kept while it is open, at most kMaxKeptListens of at most
//   kMaxKeptLineBytes each) is not answered when the browser goes; it is sent again on the next
//   channel. The new acknowledgement (recognised by the subscription id the scanner finds at
//   its place in the notice, never by text) is swallowed when the client had the first one, and
//   then, when it asked for toolsListChanged, the client gets
//   `notifications/tools/list_changed` on that subscription; when the browser died before
//   acknowledging, the new acknowledgement is the client's first and is passed on. The listen
//   ends, and is forgotten, when the client cancels it or the browser answers it. A listen that
//   cannot be kept is answered like any other request. A new acknowledgement is awaited with
//   no deadline, for as long as the channel and the listen last: a browser acknowledges when it
//   gets to it, and one taken after any window would reach the client a second time, with no
//   word of the tools that may have changed. While one is awaited each line of the browser's
//   is held to its end (up to kMaxKeptLineBytes; a longer one is no acknowledgement and goes on
//   as it comes), which delays no line past its own end.
// - End of input while away ends the run at once with status 0: nobody is left to reconnect
//   for. At a loss after the client's input ended, the waiting requests are still answered (the
//   client may be reading), and the run ends with status 0.
#ifndef HALVOREN_SESSION_SESSION_MACHINE_H_
#define HALVOREN_SESSION_SESSION_MACHINE_H_

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "json/json.h"
#include "rpc/message_scanner.h"

namespace halvoren {

// How long a client that starts before the browser is held before its requests are answered
// with the failure: below the shortest start-up time-out of the clients that wait that long.
inline constexpr int kLateBrowserWaitMs = 8000;
// Tries at the start-up, doubling from the first to the last: the browser is found within about
// a second of its files and socket being in place, and a long absence costs a try a second.
inline constexpr int kFirstRetryMs = 100;
inline constexpr int kMaxRetryMs = 1000;
// How long the replayed opening may go unanswered before the browser counts as away: the
// client's requests are not read meanwhile, and it was promised an answer within about a second.
inline constexpr int kReplayWaitMs = 1000;
// How long after a loss, or after the client's last line since, an answer of the client's to a
// request of the lost browser is still told from one to a later browser's: a client that
// answers a void request does so at once or not at all.
inline constexpr int kVoidAnswerWaitMs = 2000;
// How long the channel may stay quiet after the client's input ended, or after a write to it
// failed, before the machine ends or counts the browser as lost.
inline constexpr int kSessionQuietMs = 200;
// Lines of the session's opening that are kept to be sent again; a longer one is not kept.
inline constexpr size_t kMaxKeptLineBytes = 65536;
// Unanswered requests followed; at this many the client is read no more until answers come.
inline constexpr size_t kMaxTrackedRequests = 4096;
// Requests of the browser's followed on a channel, and of lost channels.
inline constexpr size_t kMaxBrowserRequests = 256;
// Open subscriptions kept to be opened again on a new channel.
inline constexpr size_t kMaxKeptListens = 8;
// The id of the shim's own initialize on a new channel: a string no client request waits under
// once the browser has gone, since every waiting one has been answered then.
inline constexpr std::string_view kReplayId = "hv-reconnect-initialize";

inline constexpr std::string_view kLostLine =
    "The Halvoren browser closed the channel; reconnecting when it is back.";
inline constexpr std::string_view kBackLine = "The Halvoren browser is back; the session goes on.";
// Begins the reason of a browser that answered the replayed opening with an error; its message
// follows.
inline constexpr std::string_view kReplayRefusedLine =
    "The browser refused to open the session again: ";
inline constexpr std::string_view kVersionChangedLine =
    "The Halvoren browser came back speaking another MCP protocol version; the session cannot go "
    "on.";
// Why the client is told that a request of the browser's is void: the browser that asked is gone.
inline constexpr std::string_view kBrowserRequestCancelledReason =
    "The Halvoren browser closed the channel; its request is void.";
// What a request the browser took but did not answer before going gets.
inline constexpr std::string_view kInFlightCode = "CHANNEL_UNREACHABLE";
inline constexpr std::string_view kInFlightMessage =
    "The Halvoren browser closed the channel before answering. The shim reconnects when the "
    "browser is back.";
// What a request sent while away gets before any start-up attempt has given a reason.
inline constexpr std::string_view kClosedMessage =
    "The Halvoren browser closed the channel. The shim reconnects when the browser is back.";
inline constexpr std::string_view kAwaySuffix = " The shim reconnects when the browser is back.";
// Ends the text of a tool result the shim gives for a tools/call it could not pass on.
inline constexpr std::string_view kRetrySuffix = " Retry the call in a moment.";

// What a start-up attempt ended with.
struct StartUpOutcome {
  bool admitted = false;
  // When admitted: the bytes the browser sent past the hello reply.
  std::string pending;
  // When admitted: clears the browser's own words of the channel's token before any output
  // shows them; empty (as in the simulation), they are shown as they are.
  std::function<std::string(std::string_view)> clear_browser_words;
  // When not: the failure as recorded (code, whole message) and its row's exit status.
  std::string failure_code;
  std::string failure_message;
  int exit_status = 0;
};

// What the driver does after an event, in this order: write `to_client` then `pass_to_client`
// to standard output, `to_browser` then `pass_to_browser` to the channel, write the recorded
// report, the `stderr_lines`, close the channel, run a start-up attempt (and feed its outcome
// at once), end with `exit_status`. `read_client`, `read_browser` and `wake_at_us` say what to
// wait for next.
struct SessionActions {
  std::string to_client;
  std::string to_browser;
  // Views into the bytes of the event just fed (a tail of them), passed on unchanged without a
  // copy; valid until the next event.
  std::string_view pass_to_client;
  std::string_view pass_to_browser;
  // The start-up failure recorded last (WriteRecordedReport), before the lines below.
  bool write_recorded_report = false;
  // Messages for standard error, without the program's prefix.
  std::vector<std::string> stderr_lines;
  bool close_channel = false;
  bool start_attempt = false;
  // Whether to read standard input now; while not, a hang-up of it is still to be told once
  // (OnClientHangUp).
  bool read_client = false;
  // Whether to read the channel now (only while there is one).
  bool read_browser = false;
  // When to feed OnTime at the latest, in the clock of the events; nothing when only I/O can
  // move the machine on. Always later than the last event's time.
  std::optional<int64_t> wake_at_us;
  // The run is over: the driver returns this status. No event is taken afterwards.
  std::optional<int> exit_status;
};

class SessionMachine {
 public:
  // `first` is the first start-up's outcome: admitted, or failed with a failure that may pass by
  // itself (MayPassByItself); `now_us` is when that start-up began, from which the late wait
  // counts.
  SessionMachine(int64_t now_us, StartUpOutcome first);

  // Every event carries the time it happened at, in monotonic microseconds that never go back.
  void OnClientBytes(int64_t now_us, std::string_view bytes);
  // Standard input ended or failed.
  void OnClientEnd(int64_t now_us);
  // Standard input hung up while it was not being read; told once.
  void OnClientHangUp(int64_t now_us);
  void OnBrowserBytes(int64_t now_us, std::string_view bytes);
  // The channel ended or failed (not a failed write: that is OnBrowserWriteFailed).
  void OnBrowserEnd(int64_t now_us);
  // A write to the channel failed: nothing more goes to it, what it still sends is read.
  void OnBrowserWriteFailed(int64_t now_us);
  // The outcome of the attempt asked for with start_attempt.
  void OnAttempt(int64_t now_us, StartUpOutcome outcome);
  void OnTime(int64_t now_us);

  // The actions of the events fed since the last call, and what to wait for now. Take them
  // after every event: the pass views point into that event's bytes.
  SessionActions TakeActions();

  bool ended() const { return In<Ended>(); }
  // Requests passed to the browser and not yet answered, open subscriptions included.
  size_t waiting_requests() const { return waiting_.size(); }

  // What an answer to an opening says, as the scanner found it passing, whatever its length.
  struct OpeningAnswer {
    bool accepted = false;
    std::optional<std::string> version;
    std::string refusal;  // the error's message
  };

 private:
  // The failure a start-up attempt ended with, as recorded: its row's code, its whole message and
  // its exit status.
  struct AttemptFailure {
    std::string code;
    std::string message;
    int exit_status;
  };
  // Why the shim answers a request itself: a row's code and the message its answers carry.
  struct Reason {
    std::string code;
    std::string message;
  };
  // What the attempts carry from one absence to the next, through the channels between: a
  // channel that dies right after its hello or its replay must not restart the back-off, and a
  // refusal of the replay is said once however many browsers repeat it.
  struct Retry {
    int backoff_ms = 0;
    int64_t next_attempt_us = 0;
    // The refusal of the replay said last on standard error.
    std::string last_refusal;
  };
  // The states, each with the data that lives only as long as it does.
  struct LateWait {
    int64_t until_us = 0;  // the late wait gives up then
    // The failure met last: written and taken for the run's if the wait ends without a browser.
    AttemptFailure failure{};
    bool attempt_running = false;
  };
  struct FailedRun {
    int exit_status = 0;
  };
  struct Away {
    bool attempt_running = false;
    // "lost" was said (or the late wait gave up): "back" is due when the session goes on.
    bool told = false;
  };
  struct Replay {
    int64_t until_us = 0;  // the replay counts as unanswered then
    bool told = false;     // carried from Away: "back" is still due
  };
  struct Connected {
    int64_t went_on_us = 0;  // when the session went on on this channel
  };
  struct Ended {};
  using State = std::variant<LateWait, FailedRun, Away, Replay, Connected, Ended>;
  // Where the client's line in progress goes: to the current channel, or to the shim, which
  // answers its requests when it ends.
  enum class LineTo : uint8_t { kBrowser, kHeld, kShim };
  // Where the browser's line in progress goes: to the client as it comes, or kept whole until
  // it ends (while acknowledgements of reopened subscriptions are awaited: a longer line goes
  // on as it comes), or kept and dropped when too long (while the replay is awaited).
  enum class BrowserLineTo : uint8_t { kClient, kHold, kHoldOrDrop };

  struct Waiting {
    std::string key;               // IdKey: equal for equal values
    std::string text;              // the id as the shim's answers write it
    std::optional<double> number;  // IdAsDouble, for an answer with no exact match
    bool tool_call = false;
  };
  // A request of the browser's: its key, and its id as the browser wrote it.
  struct BrowserRequest {
    std::string key;
    std::string text;
  };
  // A line of the browser's kept whole before it goes to the client.
  struct HeldLine {
    std::string text;
    std::vector<std::string> responses;
    std::vector<BrowserRequest> requests;
  };
  // A line of the browser's whose request reuses the id of a void one, and what the browser sent
  // after it: not passed on while the client may still answer the void one, until until_us.
  struct HeldRequest {
    HeldLine line;
    int64_t until_us = 0;
    std::string backlog;
  };
  // Requests of lost channels' browsers the client had not answered: void, and its answers to
  // them kept from later browsers until until_us.
  struct VoidRequests {
    std::vector<BrowserRequest> requests;
    int64_t until_us = 0;
  };
  struct KeptListen {
    std::string line;  // without its line feed
    std::string key;
    std::string text;
    bool tools_list_changed = false;
    // Its acknowledgement has reached the client: a new channel's is not passed on again.
    bool acknowledged = false;
  };
  // A line of the client's that opens a session: empty when it could not be kept.
  struct Opening {
    std::string line;  // without its line feed
    uint64_t id_begin = 0;
    uint64_t id_end = 0;
    // The client has sent notifications/initialized after it: a replay must say it too.
    bool initialized = false;
  };
  // A line of one direction, kept while it is no longer than kMaxKeptLineBytes.
  struct LineCopy {
    std::string text;
    bool overflow = false;
    void Add(std::string_view bytes);
    void Clear();
  };

  // The shim's answers to a line of the client's, held while a line of the browser's is half
  // written to the client; a cancellation still takes a request off them.
  struct DeferredLine {
    std::vector<Waiting> requests;
    bool batch = false;
    std::string code;
    std::string message;
  };
  // The client's line in progress, from its first byte to its line feed.
  struct ClientLine {
    bool started = false;
    LineTo to = LineTo::kShim;
    // It went to a channel that was lost before it ended.
    bool cut = false;
    // A copy of it while it goes to the browser (an opening or a listen is kept from it).
    LineCopy copy;
    // Its requests the shim answers at its end.
    std::vector<Waiting> requests;
    std::optional<MessageFacts> initialize;
    std::optional<MessageFacts> listen;
    bool has_initialized = false;
    // Its messages so far, and the places among them of its answers to requests of a lost
    // channel's browser.
    size_t messages = 0;
    std::vector<size_t> void_answers;
  };
  // The browser's line in progress, and what it says that counts once it reaches the client.
  struct BrowserLine {
    bool started = false;
    BrowserLineTo to = BrowserLineTo::kClient;
    // A copy of it while it is held.
    LineCopy copy;
    std::vector<std::string> responses;
    std::vector<BrowserRequest> requests;
    // What it answers to the client's opening, or to the replay.
    std::optional<OpeningAnswer> opening_answer;
    std::optional<OpeningAnswer> replay_answer;
    // The kept subscriptions it acknowledges.
    std::vector<std::string> acks;
  };
  // An open channel, and everything that lives only as long as it does.
  struct Channel {
    // The outcome's clear_browser_words, for what this channel's browser says.
    std::function<std::string(std::string_view)> clear_browser_words;
    // A write to it failed: nothing more goes to it, what it still sends is read until its end
    // or kSessionQuietMs of quiet.
    bool write_failed = false;
    MessageScanner scanner;
    BrowserLine line;
    std::vector<DeferredLine> deferred;
    // The keys of the subscriptions opened again on it whose acknowledgement is awaited.
    std::vector<std::string> awaited_acks;
    // Its requests that have reached the client and that the client has not answered.
    std::vector<BrowserRequest> requests;
    std::optional<HeldRequest> held;
    // After the client's input ended or hung up, or a write to it failed: the end of the quiet
    // time, restarted by each of the browser's bytes.
    int64_t quiet_until_us = 0;
  };

  template <typename S>
  bool In() const {
    return std::holds_alternative<S>(state_);
  }
  bool BeginEvent(int64_t now_us);
  void EndEvent();
  void Pass(size_t from, size_t to);
  void FlushPass();
  void ToClient(std::string_view bytes);
  void ToBrowser(std::string_view bytes);
  void FlushDeferredAnswers();
  void Say(std::string_view line);

  void ScanClient(std::string_view bytes);
  void OnClientMessage(const MessageFacts& facts);
  void OnClientAnswer(const MessageFacts& facts, size_t place);
  void OnClientLineEnd();
  void AnswerLine(bool batch);
  std::string BuildLineAnswers(const std::vector<Waiting>& requests, bool batch,
                               std::string_view code, std::string_view message) const;
  std::string AnswerOf(const Waiting& waiting, std::string_view code,
                       std::string_view message) const;
  void KeepListen(std::string_view line);
  bool RemoveWaiting(std::string_view key);
  void ForgetListen(std::string_view key);
  bool IsKeptListen(std::string_view key) const;

  void ScanBrowser(std::string_view bytes);
  void OnBrowserMessage(const MessageFacts& facts);
  std::optional<std::string> AnsweredKey(std::string_view raw_id) const;
  void Answered(std::string_view key);
  void OnBrowserLineEnd();
  bool SwallowAcknowledgement(bool single);
  void PassHeldLine(const HeldLine& line);
  void LineReachedClient(const std::vector<std::string>& responses,
                         const std::vector<BrowserRequest>& requests);
  bool ReusesCancelledId(const std::vector<BrowserRequest>& requests) const;
  void ReleaseHeldRequest();
  void ScanOwnBrowserBytes(std::string_view bytes);
  void AcknowledgedToClient();
  void OnReplayAnswer(const OpeningAnswer& answer);

  void Admit(StartUpOutcome outcome);
  void OpenListensAgain();
  // "back" is said when `told`: "lost" was said before.
  void SessionGoesOn(bool told);
  void Lose(std::string_view code, std::string_view message);
  bool ClientGone() const;
  void GiveUpLateWait();
  void End(int status);

  // Every deadline the machine has, in the order Step fires them: each is looked at as the ones
  // before it have left the machine (a loss takes the channel's deadlines with it).
  enum class Deadline : uint8_t {
    kLateWait,          // the late wait gives up
    kWriteFailedQuiet,  // a channel that failed a write and went quiet is lost
    kReplay,            // the replayed opening counts as unanswered
    kClientGoneQuiet,   // the client has gone and the channel went quiet: the run ends
    kHeldRequest,       // a request under a void id goes on
    kVoidAnswers,       // the client's answers are no longer told from void ones
    kNextAttempt,       // the next start-up attempt
  };
  // When `which` is due, or nothing while it is not set: what fires it and when to wake are
  // both read from here, so that they cannot disagree.
  std::optional<int64_t> DueAt(Deadline which) const;
  void Fire(Deadline which);
  void Step();

  State state_ = Away{};
  int64_t now_us_ = 0;
  SessionActions actions_;
  // The event being fed, and the run of its bytes passed on so far.
  std::string_view event_bytes_;
  bool event_from_client_ = false;
  bool passing_ = false;
  size_t pass_begin_ = 0;
  size_t pass_end_ = 0;

  // The client's side.
  bool input_open_ = true;
  // Standard input hung up while it was not read: what is left of it may never be read.
  bool client_hung_up_ = false;
  MessageScanner client_scanner_;
  ClientLine client_line_;
  bool stateful_ = false;
  // In the order sent: answers mostly come in that order.
  std::deque<Waiting> waiting_;
  // The session's opening, to send again on a new channel, and one the client has sent since
  // that the browser has yet to accept.
  Opening kept_;
  std::optional<Opening> offered_;
  // The key of the client's initialize while its answer is due.
  std::string initialize_key_;
  std::optional<std::string> protocol_version_;
  std::vector<KeptListen> listens_;
  // They outlive the channel lost: the client may answer after a new one is open.
  VoidRequests void_;

  // The browser's side: a channel only while one is open.
  std::optional<Channel> channel_;

  // Why the shim answers the client's requests itself: the last real reason the browser is
  // away, or the failed run's failure. Read when a line the shim answers ends, which may be
  // after a channel opened (a line begun while away stays the shim's), so it outlives Away.
  Reason reason_;
  const std::string replay_key_;
  Retry retry_;
};

}  // namespace halvoren

#endif  // HALVOREN_SESSION_SESSION_MACHINE_H_
