// Bounds that the linear rows of a model imply on its columns: the activity bounds of each row,
// passed over the rows until nothing tightens (a few passes, each linear in the entries). Both
// back ends size every big-M and margin from them: x + w <= 3000000 with w >= 0 bounds x by
// 3000000, start[j] + dur[j] <= horizon bounds each start. Only rows that hold at every feasible
// point may be given (top-level rows, never rows under logic). A derived bound is widened by the
// rounding its sum may carry, so that it stays implied by the rows; an integer column's is
// rounded inward after that.
#ifndef TESSEL_MODEL_TREE_ROW_BOUNDS_H
#define TESSEL_MODEL_TREE_ROW_BOUNDS_H

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

namespace tessel::model_tree {

class RowBoundPass {
 public:
  static constexpr double kInf = std::numeric_limits<double>::infinity();

  // n columns, open on both sides and continuous until set.
  explicit RowBoundPass(size_t n = 0) { resize(n); }
  void resize(size_t n);
  size_t columns() const { return lo_.size(); }
  // A column's bounds (+-inf or nothing: open) and kind.
  void set_column(size_t j, std::optional<double> lo, std::optional<double> hi, bool integer);
  // The row lo <= sum vals[k] * x[cols[k]] <= hi (an infinite side is open); columns past the
  // table and entries that are not finite leave the row out.
  void add_row(const int32_t* cols, const double* vals, size_t n, double lo, double hi);
  size_t rows() const { return row_lo_.size(); }
  // Passes over the rows until no bound moves, at most max_passes; the number of column sides
  // that moved.
  size_t run(int max_passes = 4);
  // A column's bounds after run; nothing for an open side.
  std::optional<double> lo(size_t j) const;
  std::optional<double> hi(size_t j) const;
  bool tightened(size_t j) const { return j < moved_.size() && moved_[j] != 0; }
  // The interval a row states for this form, where a row of the same columns with proportional
  // coefficients was given (cols ascending); nothing otherwise. Forms of more than kFormRow
  // entries are not looked up.
  static constexpr size_t kFormRow = 16;
  std::optional<std::pair<double, double>> form_range(const int32_t* cols, const double* vals, size_t n) const;

 private:
  void tighten_row(size_t r, size_t& moved);
  bool set_hi(size_t j, double v);
  bool set_lo(size_t j, double v);
  void index_forms() const;
  static uint64_t form_hash(const int32_t* cols, const double* vals, size_t n, double scale);

  std::vector<double> lo_, hi_;
  std::vector<uint8_t> integer_, moved_;
  std::vector<size_t> ptr_{0};
  std::vector<int32_t> cols_;
  std::vector<double> vals_;
  std::vector<double> row_lo_, row_hi_;
  // The rows of at most kFormRow entries by the hash of their normalised form, built on the
  // first look-up: (hash, row) in open addressing, row -1 empty.
  mutable std::vector<std::pair<uint64_t, int64_t>> forms_;
  mutable bool indexed_ = false;
};

}  // namespace tessel::model_tree

#endif
