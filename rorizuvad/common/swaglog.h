#pragma once

// The process-wide structured logger. Each record is a JSON object holding the time, the
// bound context, the caller's file, function and line, the level and the message; it is
// pushed without ever waiting to the local collector at "ipc:///tmp/logmessage" as one
// ZeroMQ message: one byte holding the level (its low 8 bits), then the JSON text.
// A record whose level reaches the print level (LOGPRINT: "debug", "info" or "warning",
// default warning) is also echoed on standard output as "file: message\n".
//
// Any thread may log or bind. Nothing is set up until the first record or binding; from
// then on the socket, the print level and the standard context (device, dirty, dongle_id,
// version) stay for the life of the process. Logging never throws and never blocks on the
// collector: a record that cannot be queued or built is dropped.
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
// emitted.
//
// When the process ends (static destruction), drops no report carried yet go to the
// collector in a last report, and what is queued has time to leave: as long as records
// keep leaving, up to 2 s, and no longer once none has for 100 ms. Records still queued
// then are discarded; they and the drops no report could carry are told on standard error
// as "swaglog: dropped N log records". The count may include a few records that ZeroMQ was
// already writing to a collector as the socket closed: a record is counted twice rather
// than lost.
//
// What stays uncounted: records, reports among them, that left this process for a
// collector that then went away (closed or killed) before reading them (no sender can see
// those: they were in the collector's buffers); and at exit, when the collector read
// nothing for the last 100 ms, the one batch (at most 8 KB) that ZeroMQ had taken from
// the queue to write to it.

#include <cstdio>

#define LOG_LEVEL_DEBUG 10
#define LOG_LEVEL_INFO 20
#define LOG_LEVEL_WARNING 30
#define LOG_LEVEL_ERROR 40
#define LOG_LEVEL_CRITICAL 50

// Emits one record; `fmt` and the arguments follow printf. Null strings count as empty.
void cloudlog_e(int levelnum, const char *filename, int lineno, const char *func, const char *fmt, ...)
    __attribute__((format(printf, 5, 6)));

// Sets context key `k` to the string `v` in every later record, replacing an earlier value
// of that key. Null arguments are ignored.
void cloudlog_bind(const char *k, const char *v);

// Sends later echoes to `stream` instead of standard output (null: standard output again).
// For command-line tools whose standard output carries their results.
void cloudlog_echo_to(FILE *stream);

// Shorthands that fill in the caller's file, line and function.
#define cloudlog(lvl, fmt, ...) cloudlog_e(lvl, __FILE__, __LINE__, __func__, fmt, ##__VA_ARGS__)
#define LOGD(fmt, ...) cloudlog(LOG_LEVEL_DEBUG, fmt, ##__VA_ARGS__)
#define LOG(fmt, ...) cloudlog(LOG_LEVEL_INFO, fmt, ##__VA_ARGS__)
#define LOGW(fmt, ...) cloudlog(LOG_LEVEL_WARNING, fmt, ##__VA_ARGS__)
#define LOGE(fmt, ...) cloudlog(LOG_LEVEL_ERROR, fmt, ##__VA_ARGS__)
