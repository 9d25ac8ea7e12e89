// Whole programs from start to their first frame on screen, beside a bare program that
// shows an empty window of the same size, in one run: the spinner (offscreen and under
// Xvfb) and the text program with messages from 1 KB to 10 MB in the shapes real messages
// have (lines led by letters or by timestamps, a base64 block, one long paragraph, a
// progress tool's carriage-return states, empty lines, narrow glyphs, a terminal's colours)
// (under Xvfb), with a read-only QPlainTextEdit of the same text, in a program that starts
// the device the same way, for reference. Each program is the real one linked with a hook that ends the
// process once its first frame is painted; "rss_MB" is the process's peak memory. A second
// bare program also starts the device as every program must (initApp: display, backlight,
// OpenGL ES with shared contexts), to show what the programs' own code costs; a third does
// that and draws a line of the text program's text, to show what the text program's own
// code costs beyond drawing any text.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/child_process.h"
#include "bench/kernel_log.h"
#include "bench/ratio_report.h"

namespace {

std::string scratch;
std::string display;

struct Message {
  const char *name;
  std::string file;
};

std::string writeMessage(const char *name, const std::string &content) {
  const std::string path = scratch + "/" + name + ".txt";
  FILE *f = std::fopen(path.c_str(), "wb");
  if (!f || std::fwrite(content.data(), 1, content.size(), f) != content.size()) std::abort();
  std::fclose(f);
  return path;
}

// Log lines as a service manager and a compiler colour them for a terminal, at least
// `bytes` of them with their sequences; without them, the same lines as they show.
std::string colouredLog(size_t bytes, bool sequences) {
  std::string m, shown;
  char line[200], plain[200];
  for (int i = 1; m.size() < bytes; ++i) {
    if (i % 3) {
      std::snprintf(line, sizeof(line), "\x1b[0;1;32m[  OK  ]\x1b[0m Started \x1b[0;1;39mservice-%d.service\x1b[0m - unit %d.\n", i, i);
      std::snprintf(plain, sizeof(plain), "[  OK  ] Started service-%d.service - unit %d.\n", i, i);
    } else {
      std::snprintf(line, sizeof(line), "\x1b[01m\x1b[Ksrc/file%d.cc:%d:7:\x1b[m\x1b[K \x1b[01;31m\x1b[Kerror: \x1b[m\x1b[K'x%d' was not declared\n", i, i, i);
      std::snprintf(plain, sizeof(plain), "src/file%d.cc:%d:7: error: 'x%d' was not declared\n", i, i, i);
    }
    m += line;
    shown += plain;
  }
  return sequences ? m : shown;
}

// A million SGR sequences, a character in each colour, a hundred to a line.
std::string millionSequences() {
  std::string m;
  for (int i = 0; i < 1000000; ++i) {
    m += i % 2 ? "\x1b[31mr" : "\x1b[0mp";
    if (i % 100 == 99) m += '\n';
  }
  return m;
}

std::string lines(size_t bytes) {
  std::string m;
  for (int i = 1; m.size() < bytes; ++i) {
    m += "Line " + std::to_string(i) + ": the update could not finish, please contact support.\n";
  }
  m.resize(bytes);
  return m;
}

// A kernel log, cut at `bytes`.
std::string kernelLog(size_t bytes) {
  std::string m = rz_bench::kernelLog(bytes);
  m.resize(bytes);
  return m;
}

// A progress tool's output: states ended by carriage returns, no line feed.
std::string progress(size_t bytes) {
  std::string m;
  char state[160];
  for (int i = 0; m.size() < bytes; ++i) {
    std::snprintf(state, sizeof(state), "\r%3d%%|%-20s| %d/50000 [00:%02d<00:10, 4.%d MB/s]", i % 101,
                  std::string(size_t(i % 21), '#').c_str(), i % 50000, i % 60, i % 10);
    m += state;
  }
  m.resize(bytes);
  return m;
}

std::string paragraph(size_t bytes) {
  std::string m;
  for (int i = 1; m.size() < bytes; ++i) m += "the update could not finish, please contact support " + std::to_string(i) + ". ";
  m.resize(bytes);
  return m;
}

void startToFirstFrame(benchmark::State &state, const std::string &program, const std::string &platform,
                       const std::string &message_file) {
  std::map<std::string, std::string> env = {
      {"QT_QPA_PLATFORM", platform},
      {"PATH", rz_bench::binDir() + "/../fake-bin:" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "")},
      {"XDG_RUNTIME_DIR", scratch + "/runtime"}};
  if (platform == "xcb") env["DISPLAY"] = display;
  if (!message_file.empty()) env["TEXT_MESSAGE_FILE"] = message_file;
  for (auto _ : state) {
    rz_bench::Child child({{rz_bench::binDir() + "/" + program}, env, rz_bench::binDir(), false});
    long rss_kb = 0;
    state.SetIterationTime(child.wait(&rss_kb));
    state.counters["rss_MB"] = double(rss_kb) / 1024;
  }
}

void add(const std::string &name, const std::string &program, const std::string &platform, const std::string &file,
         int repetitions) {
  benchmark::RegisterBenchmark(name.c_str(), startToFirstFrame, program, platform, file)
      ->UseManualTime()
      ->Iterations(1)
      ->Repetitions(repetitions)
      ->ReportAggregatesOnly(true)
      ->Unit(benchmark::kMillisecond);
}

}  // namespace

int main(int argc, char **argv) {
  char tmpl[] = "/tmp/rz-startup-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  scratch = tmpl;
  mkdir((scratch + "/runtime").c_str(), 0700);
  rz_bench::Xvfb xvfb;
  display = xvfb.name();

  const std::vector<Message> messages = {{"1KB", writeMessage("1KB", lines(1 << 10))},
                                         {"60KB", writeMessage("60KB", lines(60000))},
                                         {"60KB_base64", writeMessage("base64", [] {
                                            std::string m;
                                            for (unsigned i = 0; m.size() < 60000; i = i * 1103515245 + 12345) {
                                              m += "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"[(i >> 16) % 64];
                                            }
                                            return m + "==\n";
                                          }())},
                                         {"60KB_paragraph", writeMessage("para60", paragraph(60000))},
                                         {"1MB", writeMessage("1MB", lines(1 << 20))},
                                         {"10MB", writeMessage("10MB", lines(10 << 20))},
                                         {"1MB_paragraph", writeMessage("para", paragraph(1 << 20))},
                                         {"1MB_no_spaces", writeMessage("nospace", std::string(1 << 20, 'x'))},
                                         {"1MB_kernel_log", writeMessage("klog1", kernelLog(1 << 20))},
                                         {"10MB_kernel_log", writeMessage("klog10", kernelLog(10 << 20))},
                                         {"1MB_coloured_log", writeMessage("coloured", colouredLog(1 << 20, true))},
                                         {"10MB_coloured_log", writeMessage("coloured10", colouredLog(10 << 20, true))},
                                         {"1MB_coloured_log_as_shown", writeMessage("shown", colouredLog(1 << 20, false))},
                                         {"million_sequences", writeMessage("million", millionSequences())},
                                         {"million_sequences_size_of_lines", writeMessage("million_plain", lines(millionSequences().size()))},
                                         {"10MB_paragraph", writeMessage("para10", paragraph(10 << 20))},
                                         {"10MB_progress_cr", writeMessage("progress10", progress(10 << 20))},
                                         {"12MB", writeMessage("12MB", lines(12 << 20))},
                                         {"12MB_progress_cr", writeMessage("progress12", progress(12 << 20))},
                                         {"1M_empty_lines", writeMessage("empty", std::string(1000000, '\n'))},
                                         {"300KB_narrow", writeMessage("narrow", [] {
                                            std::string m;
                                            while (m.size() < 300000) m += "ill. ";
                                            return m;
                                          }())}};
  std::vector<rz_bench::Ratio> ratios;
  for (const char *platform : {"offscreen", "xcb"}) {
    const std::string p = platform;
    // A fifth of a second each, and a few per cent apart: enough runs for a steady median.
    add("Startup/bare/" + p, "bare_first_frame", p, "", 21);
    add("Startup/bare_device/" + p, "bare_device_first_frame", p, "", 21);
    add("Startup/spinner/" + p, "spinner_first_frame", p, "", 21);
    ratios.push_back({"spinner vs bare program (" + p + ")", "Startup/spinner/" + p, "Startup/bare/" + p});
    ratios.push_back({"spinner vs bare program with initApp (" + p + ")", "Startup/spinner/" + p,
                      "Startup/bare_device/" + p});
  }
  add("Startup/bare_label/xcb", "bare_label_first_frame", "xcb", "", 21);
  for (const Message &m : messages) {
    const std::string name = m.name;
    // The text program's runs are a few per cent apart from the bare program's, and a run
    // varies by a tenth from the next on a busy machine: as many runs as the bare program's
    // for its median. The editor, for reference only and slow on long texts, runs fewer.
    const bool ten = name.rfind("10MB", 0) == 0 || name.rfind("12MB", 0) == 0;
    add(std::string("Startup/text/") + m.name, "text_first_frame", "xcb", m.file, ten ? 11 : 21);
    add(std::string("Startup/plaintextedit/") + m.name, "plaintext_first_frame", "xcb", m.file, ten ? 3 : 5);
    ratios.push_back({std::string("text ") + m.name + " vs bare program (xcb)", std::string("Startup/text/") + m.name,
                      "Startup/bare/xcb"});
    ratios.push_back({std::string("text ") + m.name + " vs bare program with initApp", std::string("Startup/text/") + m.name,
                      "Startup/bare_device/xcb"});
    ratios.push_back({std::string("text ") + m.name + " vs bare program with initApp and a line of text",
                      std::string("Startup/text/") + m.name, "Startup/bare_label/xcb"});
    ratios.push_back({std::string("QPlainTextEdit ") + m.name + " vs bare program with initApp",
                      std::string("Startup/plaintextedit/") + m.name, "Startup/bare_device/xcb"});
    if (name != "1KB") {
      ratios.push_back({std::string("text ") + m.name + " vs the 1KB message", std::string("Startup/text/") + m.name,
                        "Startup/text/1KB"});
    }
  }

  ratios.push_back({"text 1MB_coloured_log vs the same lines without sequences", "Startup/text/1MB_coloured_log",
                    "Startup/text/1MB_coloured_log_as_shown"});
  ratios.push_back({"text 12MB_progress_cr (one row of states) vs a 12MB log", "Startup/text/12MB_progress_cr",
                    "Startup/text/12MB"});
  ratios.push_back({"text million_sequences vs as many bytes of lines", "Startup/text/million_sequences",
                    "Startup/text/million_sequences_size_of_lines"});

  // Interleaved, so that a machine that slows down meanwhile slows every program alike.
  std::vector<char *> args(argv, argv + argc);
  static char interleave[] = "--benchmark_enable_random_interleaving=true";
  args.push_back(interleave);
  int count = int(args.size());
  const int result = rz_bench::runWithRatios(count, args.data(), ratios);
  std::system(("rm -rf '" + scratch + "'").c_str());
  return result;
}
