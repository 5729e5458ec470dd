// Changing bytes at random mostly unbalances the brackets, and little gets past the reader. So most
// mutations move whole terms about: a word, or a bracket with everything up to its partner.

#include <algorithm>
#include <cstddef>
#include <random>
#include <string>
#include <string_view>
#include <vector>

extern "C" std::size_t LLVMFuzzerMutate(char* data, std::size_t size, std::size_t capacity);

namespace {

using Random = std::minstd_rand;

// clang-format off
constexpr std::string_view awkward_terms[] = {
    "", "()", "(())", "X", "_", "a", "\"\"", "true", "0", "-1", "0.5", "4611686018427387904",
    "9223372036854775807", "-9223372036854775808", "(cons a b)", "(absvector 0)", "(absvector 2)",
    "(lambda X X)", "(freeze X)",
};
// clang-format on

// Never empty: the end of the text counts as a term, so that something can be put there.
std::vector<std::string_view> find_terms(std::string_view text) {
  std::vector<std::string_view> terms{text.substr(text.size())};
  std::vector<std::size_t> openings;
  for (std::size_t start = 0, end; start < text.size(); start = end) {
    end = std::min(text.find_first_of("()[] \n", start), text.size());
    if (end > start) {
      terms.push_back(text.substr(start, end - start));
      continue;
    }
    char delimiter = text[end++];
    if (delimiter == '(' || delimiter == '[') openings.push_back(start);
    if ((delimiter == ')' || delimiter == ']') && !openings.empty()) {
      terms.push_back(text.substr(openings.back(), end - openings.back()));
      openings.pop_back();
    }
  }
  return terms;
}

std::string_view pick(const auto& terms, Random& random) {
  return terms[random() % std::size(terms)];
}

// Puts the term in the place of one of the text's own, or in front of it.
std::string graft(std::string_view term, std::string_view text, Random& random) {
  std::string_view place = pick(find_terms(text), random);
  std::size_t start = place.data() - text.data();
  if (random() % 4 == 0) return std::string(text).insert(start, std::string(term) + " ");
  return std::string(text).replace(start, place.size(), term);
}

}  // namespace

extern "C" std::size_t LLVMFuzzerCustomMutator(char* data, std::size_t size, std::size_t capacity,
                                               unsigned seed) {
  Random random(seed);
  if (random() % 4 == 0) return LLVMFuzzerMutate(data, size, capacity);
  std::string_view text(data, size);
  std::string_view term =
      random() % 3 == 0 ? pick(awkward_terms, random) : pick(find_terms(text), random);
  return graft(term, text, random).copy(data, capacity);
}

extern "C" std::size_t LLVMFuzzerCustomCrossOver(const char* data, std::size_t size,
                                                 const char* donor, std::size_t donor_size,
                                                 char* result, std::size_t capacity,
                                                 unsigned seed) {
  Random random(seed);
  std::string_view term = pick(find_terms({donor, donor_size}), random);
  return graft(term, {data, size}, random).copy(result, capacity);
}
