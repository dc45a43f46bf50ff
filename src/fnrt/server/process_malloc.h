#pragma once

// How the process's allocator (glibc malloc) is set, and when memory that a
// connection's peer made the process hold goes back to the system. These
// are the process's choices: the libraries below never make them for an
// author who links them.

#include <cstdint>

namespace fnrt::server {

// Fixes the threshold above which a block gets a mapping of its own at
// glibc's starting value, 128 KiB. Left alone, the threshold rises to the
// size of every mapped block freed (up to 32 MiB), after which a large read
// buffer, field list or JSON text is carved from the heap and stays with the
// process after it is freed. Fixing it also keeps the trim threshold at its
// default, 128 KiB. Keeps the allocator to one arena: left alone, every
// serving thread of a burst gets an arena of its own (up to eight per CPU),
// and what a thread's arena frees at its top is never given back, trim or
// not; the threads' caches spare the one arena's lock on a call's path. Done
// first thing, before any thread starts.
void TuneProcessMalloc();
inline constexpr int kMallocArenas = 1;

// Peers that sent at least this much leave the heap trimmed when their
// connection ends.
inline constexpr std::uint64_t kTrimAfterConnectionBytes = 1 << 20;

// The serving runtime's connection-end hook: after a connection whose peer
// sent kTrimAfterConnectionBytes or more, gives the free pages of every arena
// back (malloc_trim). It takes every arena's lock in turn, so it runs only
// here, after a connection, never on a call's path; its cost is within a
// small part of the bytes that earned it.
void ReturnMemoryAfterConnection(std::uint64_t bytes_received);

// The serving runtime's quiet hook, run by an idle serving thread once
// connections have closed and nothing was served for a while: gives the free
// pages of every arena back, so that a crowd of connections that came and
// went leaves nothing behind.
void ReturnMemoryWhenQuiet();

}  // namespace fnrt::server
