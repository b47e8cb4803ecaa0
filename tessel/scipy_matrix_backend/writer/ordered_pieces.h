// Texts made by jobs that may run on several threads, handed on in the jobs' order.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace tessel::scipy {

// Items a piece of a long list holds: up to a few hundred KiB of text. Pieces in flight are
// fresh memory to touch, so they stay few and small.
inline constexpr size_t kPieceItems = size_t{1} << 14;

// Calls piece(a, b) on consecutive ranges that cover [0, n), once for an empty list.
template <class Piece>
void split_items(size_t n, Piece piece) {
  size_t a = 0;
  do {
    const size_t b = n - a < kPieceItems ? n : a + kPieceItems;
    piece(a, b);
    a = b;
  } while (a < n);
}

// Appends a piece of text to its argument.
using PieceJob = std::function<void(std::string& out)>;

// Runs every job, each into a string of its own, on up to `threads` threads (this one among them)
// and calls take(text) on each text in the jobs' order; take may swap the buffer out. At most two
// texts a thread are held at once. An exception from a job or from take stops the rest and is
// rethrown here, after every thread has stopped.
void run_ordered_pieces(const std::vector<PieceJob>& jobs, size_t threads,
                        const std::function<void(std::string&)>& take);

// The threads worth starting for jobs that handle `items` list items in all: 1 for a small script,
// else one fewer than the cores this process may run on (a core for the file writer), at most 8.
size_t piece_threads(size_t items);

}  // namespace tessel::scipy
