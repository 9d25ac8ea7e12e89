#pragma once

// The process-wide structured logger. Each record is a JSON object holding the time, the
// bound context, the caller's file, function and line, the level and the message; it is
// pushed without ever waiting to the local collector at "ipc:///tmp/logmessage" as one
// ZeroMQ message: one byte holding the level (its low 8 bits), then the JSON text.
// A record whose level reaches the print level (LOGPRINT: "debug", "info" or "warning",
// default warning) is also echoed on standard output as "file: message\n". The echo is
// written outside the logger's lock: a standard output that nobody reads holds up the
// threads that echo to it, and no other.
//
// Any thread may log or bind. Nothing is set up until the first record or binding; from
// then on the socket, the print level and the standard context (device, dirty, dongle_id,
// version) stay for the life of the process. Logging never throws and never blocks on the
// collector: a record that cannot be queued or built is dropped. A thread may log at any
// point of its life and of the process's: from its own thread_local destructors, from
// atexit handlers and static destructors (after the thread's own objects are gone).
//
// What the logger holds queued for the collector is bounded in bytes: at most 4 MiB of
// records (one record alone may be larger); a record that would pass it is dropped and
// counted, so a program that logs large records while the collector is down loses no more
// memory than that.
//
// A child made by fork() logs through a socket of its own, made before its first record;
// the parent's socket and queue are left alone.
//
// Dropped records are counted. Before the first record that can be queued after records
// were dropped, the logger sends one record that says how many, built like any other
// record (the bound context, "created" the time of that call) with level
// LOG_LEVEL_WARNING, "filename" "rorizuvad/common/swaglog.cc", "funcname" "cloudlog_e"
// and "msg" exactly "dropped N log records" (N in decimal, at least 1), and then that
// record. The report is not echoed: the records it counts were echoed when they were
// emitted. While the queue stays full the report is offered again every 50 us, not by
// every record: the records between are dropped and counted too.
//
// When the process ends (the logger's static destructor), whatever other threads are doing
// (they may go on logging until the process is gone): from then on records are counted,
// not sent; drops no report carried yet go to the collector in a last report, and what is
// queued has time to leave: as long as records keep leaving, up to 2 s, and no longer once
// none has for 100 ms (0.5 s while a collector is connected); then, within the same 2 s,
// the collector has time to read what was written to it, as long as it keeps reading (no
// longer once it read nothing for 0.5 s). Then the socket is closed under the logger's
// lock, so no thread is inside a call on it; to a connected collector, ZeroMQ has what is
// left of the 2 s (at least 0.1 s) to write what it still holds. Records still queued then
// are discarded; they, the drops no report could carry and the records emitted from then
// on (by atexit handlers and static destructors that run later, or other threads) are told
// on standard error as "swaglog: dropped N log records", once, written with write(2) when
// every atexit handler and static destructor has run. With a collector that read
// everything, the numbers add up exactly: every record emitted is delivered, counted in a
// delivered report or told. Otherwise the count may include a few records that ZeroMQ was
// already writing to the collector as the socket closed: a record is counted twice rather
// than lost. The end waits at most 0.5 s for the lock, which a thread interrupted inside a
// call (exit() from a signal handler) may hold: then the socket is left as it is and what
// it holds is told.
//
// exit() is not safe in a signal handler, and no library can make every such program end;
// the logger is not what holds it up. When the thread that calls exit() was interrupted
// inside a call of the logger, the end takes no lock, allocates nothing and sends nothing
// (that call may hold the logger's lock, the allocator's or ZeroMQ's): what the logger
// holds is told as above. Otherwise the end allocates nothing of its own beyond what
// ZeroMQ's calls do: the last report's buffer is made while the program runs.
//
// A report may leave for a collector that dies before reading it: until enough later
// records have left to show it reached the collector's side (the kernel's send buffer of
// the socket, taken as at most 4 MiB whatever net.core.wmem_default says, and 32 KB), the
// count it carried is kept, and counted again should the connection be lost first (so a
// lost connection may count again, at most, the records of the 32 reports waiting then). At
// most 32 reports wait so: a newer one gives up the oldest, so that reports never stop
// records while the collector takes them.
//
// What stays uncounted: records that left this process for a collector that then died or
// closed before reading them (no sender can see those). Per lost connection that is at
// most what lies between the logger's queue and the collector's reading, ZeroMQ's batch
// being written (8 KB), the socket's kernel buffer (net.core.wmem_default, 208 KiB by
// default; ZeroMQ sets none of its own on a local socket) and the collector's own batch
// (8 KB), about 1,200 records of 190 bytes, plus what the collector had taken in but not
// read (its receive queue), and where the kernel's buffer is larger than 4 MiB, the counts
// of the reports that left more than 4 MiB of records before the loss, or that were given
// up; and at exit, when the collector read nothing for the last 100 ms, the one batch (at
// most 8 KB) that ZeroMQ had taken from the queue to write to it.

#include <cstdio>

#include "rorizuvad/common/export.h"

#define LOG_LEVEL_DEBUG 10
#define LOG_LEVEL_INFO 20
#define LOG_LEVEL_WARNING 30
#define LOG_LEVEL_ERROR 40
#define LOG_LEVEL_CRITICAL 50

// Emits one record; `fmt` and the arguments follow printf. Null strings count as empty.
RZ_EXPORT void cloudlog_e(int levelnum, const char *filename, int lineno, const char *func, const char *fmt, ...)
    __attribute__((format(printf, 5, 6)));

// Sets context key `k` to the string `v` in every later record, replacing an earlier value
// of that key. Null arguments are ignored.
RZ_EXPORT void cloudlog_bind(const char *k, const char *v);

// Sends later echoes to `stream` instead of standard output (null: standard output again).
// For command-line tools whose standard output carries their results. Waits for an echo
// being written: once it returns, no echo goes to the stream it replaced.
RZ_EXPORT void cloudlog_echo_to(FILE *stream);

// Shorthands that fill in the caller's file, line and function.
#define cloudlog(lvl, fmt, ...) cloudlog_e(lvl, __FILE__, __LINE__, __func__, fmt, ##__VA_ARGS__)
#define LOGD(fmt, ...) cloudlog(LOG_LEVEL_DEBUG, fmt, ##__VA_ARGS__)
#define LOG(fmt, ...) cloudlog(LOG_LEVEL_INFO, fmt, ##__VA_ARGS__)
#define LOGW(fmt, ...) cloudlog(LOG_LEVEL_WARNING, fmt, ##__VA_ARGS__)
#define LOGE(fmt, ...) cloudlog(LOG_LEVEL_ERROR, fmt, ##__VA_ARGS__)
