#pragma once
// Per-thread message queues, our stand-in for the system's thread message
// queues: any thread posts to a thread by its id; the owner blocks in
// get_message(), which also serves the file descriptors registered on its
// queue (X11 connections, pipes) by running their callbacks on the owner.
//
// A queue belongs to the thread that created it and goes away with
// destroy_queue() or when that thread ends; posting to it then fails.
// A source counts as readable on end of file and errors too, so its callback
// must remove a source whose descriptor is finished, or get_message() spins.

#include <cstdint>
#include <functional>
#include <optional>

#include "util/error.hpp"

namespace quenvara::thread_messages {

using ThreadId = std::uint32_t;  // stable per thread, never 0

enum class MessageKind : std::uint32_t { Quit, Close, User };

struct Message {
  MessageKind kind;
  std::uint32_t code = 0;
  std::uint64_t param = 0;
};

ThreadId current_thread_id();
void create_queue();   // for the calling thread; idempotent
void destroy_queue();  // for the calling thread
bool has_queue(ThreadId id);
Result<void> post(ThreadId id, Message message);  // fails when that thread has no queue
Result<void> post_quit(ThreadId id, std::uint32_t exit_code = 0);

using SourceId = std::uint64_t;
// Registers a file descriptor on the calling thread's queue; the callback runs
// inside get_message() on this thread whenever the fd is readable.
SourceId add_fd_source(int fd, std::function<void()> on_readable);
void remove_fd_source(SourceId id);

// Blocks until a message arrives, serving fd sources meanwhile. Error when the
// calling thread has no queue.
Result<Message> get_message();
std::optional<Message> peek_message();  // non-blocking, removes the message

}  // namespace quenvara::thread_messages
