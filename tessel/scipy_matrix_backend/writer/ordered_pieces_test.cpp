// Pieces made on several threads reach the taker in order; a failure stops the rest and is raised.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "tessel/scipy_matrix_backend/writer/ordered_pieces.h"

namespace tessel::scipy {
namespace {

// Job j's text is (j * 7919) % 500 filler bytes and then "|j", so job 1 writes 419 of them and job
// 0 none.
std::vector<PieceJob> numbered_jobs(size_t n, size_t failing) {
  std::vector<PieceJob> jobs;
  for (size_t j = 0; j < n; ++j)
    jobs.push_back([j, failing](std::string& out) {
      if (j == failing) throw std::runtime_error("job " + std::to_string(j));
      // Uneven work, so later jobs often finish first.
      for (size_t k = 0; k < (j * 7919) % 500; ++k) out += 'x';
      // The bar makes the taker's suffix check exact: without it, the text of job 12 would also
      // pass for job 2.
      out += "|" + std::to_string(j);
    });
  return jobs;
}

TEST(OrderedPieces, HandsTextsOnInJobOrderAndStopsAtTheFirstFailure) {
  struct Case {
    size_t threads, failing_job, failing_take;
  };
  // No job index or count of taken texts below n equals this, so neither throw fires.
  const size_t none = SIZE_MAX;
  for (const Case& c : {Case{1, none, none}, Case{4, none, none}, Case{8, none, none}, Case{4, 300, none},
                        Case{4, 0, none}, Case{4, none, 250}, Case{1, 17, none}}) {
    SCOPED_TRACE(std::to_string(c.threads) + " threads");
    const size_t n = 1000;
    size_t taken = 0;
    std::string error;
    try {
      run_ordered_pieces(numbered_jobs(n, c.failing_job), c.threads, [&](std::string& text) {
        // Thrown before the count goes up, so taken stays at the number of texts accepted.
        if (taken == c.failing_take) throw std::runtime_error("take " + std::to_string(taken));
        const std::string tail = "|" + std::to_string(taken);
        // Guards the subtraction below, which would wrap around for a shorter text; a failed
        // ASSERT leaves only this lambda.
        ASSERT_GE(text.size(), tail.size());
        EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
        ++taken;
        text = std::string();  // as a sink that swaps the buffer out
      });
    } catch (const std::runtime_error& e) {
      error = e.what();
    }
    if (c.failing_job != none) {
      EXPECT_EQ(error, "job " + std::to_string(c.failing_job));
      // With job 300 failing, texts 0 to 299 must still arrive, even if later jobs finished
      // earlier.
      EXPECT_EQ(taken, c.failing_job);
    } else if (c.failing_take != none) {
      EXPECT_EQ(error, "take " + std::to_string(c.failing_take));
      EXPECT_EQ(taken, c.failing_take);
    } else {
      EXPECT_EQ(error, "");
      EXPECT_EQ(taken, n);
    }
  }
}

}  // namespace
}  // namespace tessel::scipy
