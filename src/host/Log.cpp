// The program's log: level filter, line format and the journal's priority prefix.
#include "host/Log.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <sys/stat.h>
#if !defined(_WIN32)
#include <fcntl.h>
#include <unistd.h>
#endif

#include "platform/Path.h"
#include "platform/Time.h"

namespace vendas::log {

namespace {

std::atomic<int> gLevel{static_cast<int>(Level::info)};
std::timed_mutex gWriteMutex;  // guards standard error's and the file's writes, and so their order

using Clock = std::chrono::steady_clock;
// When the write in progress began (its clock count; 0: none is in progress).
std::atomic<Clock::rep> gWriteStarted{0};
// How long a warning, an error or a flush waits for a write in progress: standard
// error may be a pipe or a terminal that nobody reads (or that is paused), and
// a write to it then never ends.
constexpr auto kWriteWait = std::chrono::milliseconds(1000);

// Whether the write in progress has been going on for longer than kWriteWait.
bool writeIsStuck() {
  const Clock::rep started = gWriteStarted.load();
  return started != 0 && Clock::now().time_since_epoch().count() - started >
                             std::chrono::duration_cast<Clock::duration>(kWriteWait).count();
}

// The log file, when one is open; guarded by gWriteMutex.
struct LogFile {
  std::string path;
  std::FILE* out = nullptr;
  uint64_t size = 0;
  uint64_t maxBytes = 0;
  int keep = 0;
};
LogFile gFile;

std::string rotatedName(const std::string& path, int n) { return path + "." + std::to_string(n); }

// Opens the log file for appending, created when missing (mode 0640), only when it
// is a regular file of its own: a symbolic link planted at its place (which would
// make the program append to the file it names) or a pipe (whose open waits for a
// reader, holding the start-up) is refused. Gives nullptr with errno set.
std::FILE* openRegularForAppend(const std::string& path) {
#if defined(_WIN32)
  return platform::openFile(path, "ab");
#else
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0640);
  if (fd < 0) return nullptr;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    errno = EINVAL;
    return nullptr;
  }
  ::fcntl(fd, F_SETFL, O_APPEND);  // a regular file: blocking writes as usual
  std::FILE* out = ::fdopen(fd, "ab");
  if (!out) ::close(fd);
  return out;
#endif
}

// Moves the full file aside ("<file>.1", the older ones one up) and starts a new
// one. REQUIRES: gWriteMutex held.
void rotate(LogFile& file) {
  std::fclose(file.out);
  file.out = nullptr;
  std::error_code ignored;
  const auto nth = [&](int n) { return platform::pathOf(rotatedName(file.path, n)); };
  std::filesystem::remove(nth(file.keep), ignored);
  for (int n = file.keep - 1; n >= 1; --n) std::filesystem::rename(nth(n), nth(n + 1), ignored);
  if (file.keep >= 1) std::filesystem::rename(platform::pathOf(file.path), nth(1), ignored);
  else std::filesystem::remove(platform::pathOf(file.path), ignored);
  file.out = openRegularForAppend(file.path);
  file.size = 0;
}

// Appends one line to the log file, rotating first when it would pass its limit.
// REQUIRES: gWriteMutex held.
void appendToFile(std::string_view line) {
  LogFile& file = gFile;
  if (!file.out) return;
  if (file.size > 0 && file.size + line.size() > file.maxBytes) rotate(file);
  if (!file.out) return;
  if (std::fwrite(line.data(), 1, line.size(), file.out) == line.size()) file.size += line.size();
}

// One line as it goes to standard error; the file takes it without the first
// `prefix` bytes (the journal's priority).
struct Line {
  std::string text;  // ends with a line break
  size_t prefix = 0;
};

// Writes lines to standard error, in one write, and to the log file.
// REQUIRES: gWriteMutex held.
void output(const std::vector<Line>& lines) {
  if (lines.empty()) return;
  gWriteStarted = Clock::now().time_since_epoch().count();
  if (lines.size() == 1) {
    std::fwrite(lines[0].text.data(), 1, lines[0].text.size(), stderr);
  } else {
    size_t bytes = 0;
    for (const Line& line : lines) bytes += line.text.size();
    std::string all;
    all.reserve(bytes);
    for (const Line& line : lines) all += line.text;
    std::fwrite(all.data(), 1, all.size(), stderr);
  }
  std::fflush(stderr);
  for (const Line& line : lines) appendToFile(std::string_view(line.text).substr(line.prefix));
  if (gFile.out) std::fflush(gFile.out);
  gWriteStarted = 0;
}

// True when standard error is the stream systemd connected to the journal.
bool stderrIsJournal() {
  const char* stream = std::getenv("JOURNAL_STREAM");
  if (!stream) return false;
  unsigned long long device = 0, inode = 0;
  if (std::sscanf(stream, "%llu:%llu", &device, &inode) != 2) return false;
  struct stat st {};
  if (::fstat(2, &st) != 0) return false;
  return static_cast<unsigned long long>(st.st_dev) == device && static_cast<unsigned long long>(st.st_ino) == inode;
}

const char* journalPrefix(Level level) {
  switch (level) {
    case Level::error: return "<3>";
    case Level::warning: return "<4>";
    case Level::info: return "<6>";
    case Level::debug: return "<7>";
  }
  return "";
}

// One line: line breaks become " | ", other control bytes "\xNN".
void appendOneLine(std::string& out, std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    if (c == '\n' || c == '\r') {
      out += " | ";
    } else if (c < 0x20 || c == 0x7F) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\x%02X", c);
      out += escape;
    } else {
      out += static_cast<char>(c);
    }
  }
}

// One line in the log's format (the journal's prefix first when standard error
// is the journal).
Line makeLine(Level level, std::string_view stamp, std::string_view message) {
  static const bool journal = stderrIsJournal();
  Line line;
  std::string& text = line.text;
  text.reserve(message.size() + 48);
  if (journal) text += journalPrefix(level);
  line.prefix = text.size();
  text += stamp;
  text += ' ';
  text += levelName(level);
  text += ' ';
  appendOneLine(text, message);
  text += '\n';
  return line;
}

// Gathers lines of level info and debug (a busy server's request lines) and has
// a thread of its own write them together, each at most kBatchDelay after it was
// logged: a write to standard error costs a system call, and callers on the
// request path would otherwise wait for each other at the lock around it. A line
// of level warning or error is written at once, after the gathered lines before
// it. What is gathered is written when the program ends (an exit handler) and
// whenever flush() is called (the listener's stop). Windows writes every line at once.
//
// Standard error may stop taking lines (a pipe nobody reads, a paused terminal):
// then no caller waits for it longer than kWriteWait, and what waits is bounded
// by kMostPending; lines beyond are dropped, counted, and a warning saying how
// many takes their place once the writer can write again.
class Batcher {
 public:
  static constexpr auto kBatchDelay = std::chrono::milliseconds(50);
  static constexpr size_t kBatchBytes = 64 * 1024;  // written sooner when this much waits
  static constexpr size_t kMostPending = 4 * 1024 * 1024;
  static constexpr size_t kReserve = 1024 * 1024;  // for warnings and errors besides

  // The one batcher; never destroyed, so that lines logged while the program ends
  // still find it (written at once then).
  static Batcher& instance() {
    static Batcher* const batcher = [] {
      auto* made = new Batcher;
      std::atexit([] { instance().stop(); });
      return made;
    }();
    return *batcher;
  }

  // Takes a line of level info or debug to write later; false (taking nothing)
  // when lines are written at once.
  bool add(Line& line) {
#if defined(_WIN32)
    (void)line;
    return false;
#else
    bool wake = false;
    {
      std::lock_guard lock(mutex_);
      if (stopped_ || !startThread()) return false;
      wake = keep(line, false);
    }
    if (wake) wake_.notify_one();
    return true;
#endif
  }

  // Writes what waits and then `line` (a warning or an error), unless a write in
  // progress does not end within kWriteWait: then `line` waits after the others,
  // for the writer's next turn, and the caller goes on.
  void writeSoon(Line& line) {
    std::unique_lock write(gWriteMutex, std::defer_lock);
    if (!writeIsStuck() && write.try_lock_for(kWriteWait)) return writeOut(&line);
    {
      std::lock_guard lock(mutex_);
      keep(line, true);
      urgent_ = true;
    }
    wake_.notify_one();
  }

  // Writes what waits, then `line` when given. REQUIRES: gWriteMutex held.
  void writeOut(const Line* line = nullptr) {
    std::vector<Line> lines;
    uint64_t dropped = 0;
    {
      std::lock_guard lock(mutex_);
      lines.swap(pending_);
      bytes_ = 0;
      urgent_ = false;
      dropped = std::exchange(dropped_, 0);
    }
    // The lines dropped came after every line that waited, and before `line`.
    if (dropped > 0) lines.push_back(droppedLine(dropped));
    if (line) lines.push_back(*line);
    output(lines);
  }

  // Writes what waits, unless a write in progress does not end within kWriteWait.
  void flush() {
    std::unique_lock write(gWriteMutex, std::defer_lock);
    if (!writeIsStuck() && write.try_lock_for(kWriteWait)) writeOut();
  }

 private:
  // Whether the writing thread runs (started on the first line). REQUIRES: mutex_ held.
  bool startThread() {
    if (thread_.joinable()) return true;
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
      return false;
    }
    return true;
  }

  // Keeps `line` among those that wait (after a line saying how many were
  // dropped before it, if any were), or counts it as dropped when they hold
  // kMostPending already; a warning or an error has kReserve more room, so it
  // is not lost among a flood of request lines. Whether the writing thread needs
  // waking. REQUIRES: mutex_ held.
  bool keep(Line& line, bool urgent) {
    const size_t cost = sizeof(Line) + line.text.capacity();
    if (bytes_ + cost > kMostPending + (urgent ? kReserve : 0)) {
      ++dropped_;
      return false;
    }
    const size_t before = bytes_;
    if (dropped_ > 0) {
      pending_.push_back(droppedLine(std::exchange(dropped_, 0)));
      bytes_ += sizeof(Line) + pending_.back().text.capacity();
    }
    bytes_ += cost;
    pending_.push_back(std::move(line));
    return pending_.size() == 1 || (before < kBatchBytes && bytes_ >= kBatchBytes);
  }

  static Line droppedLine(uint64_t count) {
    return makeLine(Level::warning, utcTimestamp(),
                    std::to_string(count) + " log line(s) dropped: standard error did not take them");
  }

  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return stopped_ || !pending_.empty(); });
      if (stopped_) break;
      wake_.wait_for(lock, kBatchDelay, [&] { return stopped_ || urgent_ || bytes_ >= kBatchBytes; });
      lock.unlock();
      {
        std::lock_guard write(gWriteMutex);  // this thread alone may wait for a write without end
        writeOut();
      }
      lock.lock();
    }
    ended_ = true;
    done_.notify_all();
  }

  // Ends the thread and writes what waits; from now on lines are written at once.
  // A thread caught in a write that does not end is left to the process's end.
  void stop() {
    std::unique_lock lock(mutex_);
    stopped_ = true;
    wake_.notify_one();
    if (thread_.joinable()) {
      if (done_.wait_for(lock, kWriteWait, [&] { return ended_; })) {
        lock.unlock();
        thread_.join();
      } else {
        thread_.detach();
        return;
      }
    } else {
      lock.unlock();
    }
    flush();
  }

  std::mutex mutex_;  // guards what follows; taken after gWriteMutex, never before
  std::condition_variable wake_;
  std::condition_variable done_;  // signals ended_
  std::vector<Line> pending_;
  size_t bytes_ = 0;       // what pending_ costs
  uint64_t dropped_ = 0;   // lines dropped since the last write
  bool urgent_ = false;    // a warning or an error waits: written without the batch's delay
  bool stopped_ = false;
  bool ended_ = false;     // the thread has left its loop
  std::thread thread_;
};

void emit(Level level, std::string_view stamp, std::string_view message) {
  Line line = makeLine(level, stamp, message);
  Batcher& batcher = Batcher::instance();
  if (level >= Level::info && batcher.add(line)) return;
  batcher.writeSoon(line);
}

}  // namespace

std::string logFilePath(const std::string& root) {
  return platform::utf8Of(platform::pathOf(root) / "logs" / "servidor-vendas.log");
}

std::string openFile(const std::string& path, uint64_t maxBytes, int keep) {
  std::error_code error;
  const std::filesystem::path file = platform::pathOf(path);
  if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path(), error);
  if (error) return "cannot create the folder " + platform::utf8Of(file.parent_path()) + ": " + error.message();
  std::FILE* out = openRegularForAppend(path);
  if (!out) {
    const int why = errno;
    if (why == ELOOP || why == EINVAL || why == ENXIO) return "cannot open " + path + " for writing: not a regular file";
    return "cannot open " + path + " for writing: " + std::error_code(why, std::generic_category()).message();
  }
  const uint64_t size = std::filesystem::file_size(file, error);
  std::lock_guard lock(gWriteMutex);
  Batcher::instance().writeOut();  // lines logged before go where they went then
  if (gFile.out) std::fclose(gFile.out);
  gFile = LogFile{path, out, error ? 0 : size, maxBytes, keep};
  return "";
}

void closeFile() {
  std::lock_guard lock(gWriteMutex);
  Batcher::instance().writeOut();
  if (gFile.out) std::fclose(gFile.out);
  gFile = LogFile{};
}

void flush() { Batcher::instance().flush(); }

std::string utcTimestamp() {
  const auto now = std::chrono::system_clock::now();
  const auto msSinceEpoch = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  const std::time_t t = static_cast<std::time_t>(msSinceEpoch / 1000) - (msSinceEpoch % 1000 < 0 ? 1 : 0);
  const int ms = static_cast<int>(msSinceEpoch - static_cast<int64_t>(t) * 1000);
  // The date and time up to the second, formatted once a second by each thread.
  thread_local std::time_t cachedSecond = -1;
  thread_local char cached[32];
  if (t != cachedSecond) {
    const std::tm tm = platform::utcTime(t);
    std::snprintf(cached, sizeof cached, "%04d-%02d-%02dT%02d:%02d:%02d.", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    cachedSecond = t;
  }
  std::string stamp;
  stamp.reserve(24);
  stamp += cached;
  stamp += static_cast<char>('0' + ms / 100);
  stamp += static_cast<char>('0' + ms / 10 % 10);
  stamp += static_cast<char>('0' + ms % 10);
  stamp += 'Z';
  return stamp;
}

std::optional<Level> parseLevel(std::string_view text) {
  if (text == "error") return Level::error;
  if (text == "warning") return Level::warning;
  if (text == "info") return Level::info;
  if (text == "debug") return Level::debug;
  return std::nullopt;
}

const char* levelName(Level level) {
  switch (level) {
    case Level::error: return "error";
    case Level::warning: return "warning";
    case Level::info: return "info";
    case Level::debug: return "debug";
  }
  return "info";
}

void setLevel(Level level) { gLevel = static_cast<int>(level); }

Level level() { return static_cast<Level>(gLevel.load()); }

bool enabled(Level level) { return static_cast<int>(level) <= gLevel.load(); }

void write(Level level, std::string_view message) {
  if (!enabled(level)) return;
  emit(level, utcTimestamp(), message);
}

void writeStamped(Level level, std::string_view stampedLine) {
  if (!enabled(level)) return;
  const size_t space = stampedLine.find(' ');
  if (space == std::string_view::npos) {
    emit(level, utcTimestamp(), stampedLine);
    return;
  }
  emit(level, stampedLine.substr(0, space), stampedLine.substr(space + 1));
}

std::string maskValues(std::string_view message) {
  std::string out;
  out.reserve(message.size());
  size_t i = 0;
  while (i < message.size()) {
    // Firebird names the duplicate key's value on a line of its own.
    static constexpr std::string_view kKeyValue = "Problematic key value is";
    if (message.compare(i, kKeyValue.size(), kKeyValue) == 0) {
      out += kKeyValue;
      out += " (?)";
      while (i < message.size() && message[i] != '\n') ++i;
      continue;
    }
    const char c = message[i];
    if (c == '"' || c == '\'') {
      // Quoted text in an error message is very often a value a client sent (the
      // engine quotes the string it could not convert, cut at a NUL); a client's
      // value can look like any name and can hold the quote itself or a line break,
      // so nothing from the opening quote on is shown.
      out += c;
      out += '?';
      out += c;
      break;
    }
    out += c;
    ++i;
  }
  return out;
}

}  // namespace vendas::log
