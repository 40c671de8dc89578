// Ratcliff–Obershelp similarity with a two-row longest-common-block search.
#include "core/similarity.hpp"

#include <algorithm>
#include <vector>

namespace corvane::core {

namespace {

struct Block {
  std::size_t a = 0;
  std::size_t b = 0;
  std::size_t size = 0;
};

// Scanning end positions in order and keeping only strictly longer blocks yields the
// earliest start in `a`, then in `b`, among the longest ones.
Block longest_block(std::string_view a, std::string_view b, std::vector<std::size_t>& row,
                    std::vector<std::size_t>& previous) {
  Block best;
  std::fill(previous.begin(), previous.begin() + static_cast<std::ptrdiff_t>(b.size() + 1), 0);
  for (std::size_t i = 0; i < a.size(); ++i) {
    row[0] = 0;
    for (std::size_t j = 0; j < b.size(); ++j) {
      std::size_t length = a[i] == b[j] ? previous[j] + 1 : 0;
      row[j + 1] = length;
      if (length > best.size) best = Block{i + 1 - length, j + 1 - length, length};
    }
    std::swap(row, previous);
  }
  return best;
}

}  // namespace

std::size_t matching_characters(std::string_view a, std::string_view b) {
  struct Piece {
    std::string_view a;
    std::string_view b;
  };
  // Reused between calls: the library match runs this a thousand times per sample.
  thread_local std::vector<std::size_t> row;
  thread_local std::vector<std::size_t> previous;
  thread_local std::vector<Piece> pending;
  if (row.size() < b.size() + 1) {
    row.resize(b.size() + 1);
    previous.resize(b.size() + 1);
  }
  pending.clear();
  pending.push_back({a, b});
  std::size_t matched = 0;
  // Each search costs the product of its pieces' lengths; on ordinary texts all of them
  // together cost about one search of the whole. Texts built so that every block is tiny
  // would need one whole-size search per character: stop there with what was found.
  const std::size_t budget = kSearchBudgetFactor * a.size() * b.size();
  std::size_t spent = 0;
  while (!pending.empty() && spent <= budget) {
    Piece piece = pending.back();
    pending.pop_back();
    if (piece.a.empty() || piece.b.empty()) continue;
    spent += piece.a.size() * piece.b.size();
    Block block = longest_block(piece.a, piece.b, row, previous);
    if (block.size == 0) continue;
    matched += block.size;
    pending.push_back({piece.a.substr(0, block.a), piece.b.substr(0, block.b)});
    pending.push_back({piece.a.substr(block.a + block.size), piece.b.substr(block.b + block.size)});
  }
  return matched;
}

double similarity(std::string_view a, std::string_view b) {
  std::size_t total = a.size() + b.size();
  if (total == 0 || a == b) return 1.0;  // library entries often share the heard artist exactly
  return 2.0 * static_cast<double>(matching_characters(a, b)) / static_cast<double>(total);
}

double similarity_bound(std::string_view a, std::string_view b) {
  std::size_t total = a.size() + b.size();
  if (total == 0) return 1.0;
  return 2.0 * static_cast<double>(std::min(a.size(), b.size())) / static_cast<double>(total);
}

}  // namespace corvane::core
