// Running out of stack in every way that the runtime can, and not running out of memory.
#include <sys/resource.h>

#include <map>
#include <random>

#include "c/khash.h"
#include "support.h"

namespace {

// A small stack overflows as well as a large one, and sooner.
void shrink_stack() { stack_limit = get_stack_pointer() - (std::size_t{1} << 20); }

long get_peak_megabytes() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss / 1024;
}

}  // namespace

TEST(Stack, EverythingThatRecursesRaises) {
  shrink_stack();
  run_omnel(
      "(defun wrap (N F X) (if (= N 0) X (wrap (- N 1) F (F X))))"
      "(defun nest (Head X) (wrap 200000 (lambda Y (c.mcons Head Y ())) X))"
      "(defun nest-first (Last X) (wrap 200000 (lambda Y (c.mcons Y Last ())) X))"
      "(defun define (Body) (eval-om (c.mcons defun f () Body ())))"
      "(defun knot () (let V (absvector 1) (address-> V 0 V)))");
  for (const char* text : {
           "(defun deep (N) (+ 1 (deep N))) (deep 0)",
           "(let F (lambda F (+ 1 (F F))) (F F))",
           "(defun trapped () (trap-error (trapped) (lambda E (simple-error (error-to-string E)))))"
           "(trapped)",
           "(defun again () (eval-om (c.quote (again)))) (again)",
           "(defun looped () (c.loop () (looped))) (looped)",
           "(eval-om (nest hd ()))",
           "(eval-om (c.mcons let X 1 (c.mcons freeze (nest g X) ()) ()))",
           "(define (nest g 1))",
           "(define (c.mcons if true 1 (nest g 1) ()))",
           "(define (c.mcons let X (wrap 200000 (lambda Y (c.mcons if true Y 1 ())) 1) X ())) (f)",
           "(= (nest-first g 1) (nest-first g 1))",
           "(= (knot) (knot))",
           "(nest g 1)",
           "(knot)",
       }) {
    EXPECT_EQ(run_omnel(text), "! Stack overflow") << text;
  }
  EXPECT_EQ(run_omnel(std::string(200000, '(')), "! Stack overflow");
  // Last elements are compared in the place of their lists, as in the cons form of a long list.
  EXPECT_EQ(run_omnel("(= (nest g 1) (nest g 1))"), "true");
  EXPECT_EQ(run_omnel("(= (nest g 1) (nest g 2))"), "false");
}

TEST(Stack, DeepFormsAreCheckedWhenTheyRunToo) {
  run_omnel(
      "(defun nest (N X) (if (= N 0) X (nest (- N 1) (c.mcons + 1 X ()))))"
      "(eval-om (c.mcons defun f () (nest 2000 0) ()))");
  ASSERT_EQ(run_omnel("(f)"), "2000");
  stack_limit = get_stack_pointer() - 16000;
  EXPECT_EQ(run_omnel("(f)"), "! Stack overflow");
}

TEST(Stack, RecursionAMillionDeepWorks) {
  SKIP_UNLESS_LARGE();
  EXPECT_EQ(run_omnel("(defun count (N) (if (= N 0) 0 (+ 1 (count (- N 1))))) (count 1000000)"),
            "1000000");
}

TEST(Memory, ALoopThatKeepsNothingStaysSmall) {
  SKIP_UNLESS_LARGE();
  expect_results({
      {"(set kept (cons (cn \"12\" \"345\") (intern \"s12345\")))"
       "(set (intern \"only-in-the-table\") 7)"
       "(defun churn (N L) (if (= N 0) L (churn (- N 1) (cons (intern (cn \"s\" (str N))) ()))))"
       "(churn 10000000 ())",
       "[s1]"},
      {"(= (value kept) (cons (str 12345) s12345))", "true"},
      {"(value only-in-the-table)", "7"},
  });
  EXPECT_LT(get_peak_megabytes(), 100);
}

// Lasting cells keep what they hold through collections, and go once nothing holds them.
TEST(Memory, LastingCellsLiveAsLongAsTheyAreHeld) {
  SKIP_UNLESS_LARGE();
  expect_results({
      {"(defun keep (N L) (if (= N 0) L (keep (- N 1) (vesk.lasting-cons (cn \"s\" (str N)) L))))"
       "(defun check (N L) (if (= L ()) N"
       "  (if (= (hd L) (cn \"s\" (str (+ N 1)))) (check (+ N 1) (tl L)) (cons N L))))"
       "(set kept (keep 300000 ())) (check 0 (value kept))",
       "300000"},
      {"(defun drop (X N) N)"
       "(defun churn (N) (if (= N 0) 0 (churn (drop (vesk.lasting-cons N ()) (- N 1)))))"
       "(churn 10000000) (check 0 (value kept))",
       "300000"},
  });
  EXPECT_LT(get_peak_megabytes(), 150);
}

// The collector reads a deep stack a piece at a time: every piece must keep what it holds.
TEST(Memory, WhatOnlyDeepFramesHoldOutlivesCollections) {
  SKIP_UNLESS_LARGE();
  run_omnel(
      "(defun keep (N) (if (= N 0) 0"
      "  (let S (cn \"s\" (str N))"
      "    (let R (keep (- N 1)) (if (= S (cn \"s\" (str N))) (+ R 1) R)))))");
  EXPECT_EQ(run_omnel("(keep 300000)"), "300000");
}

TEST(HashTable, AgreesWithAMapThroughErasures) {
  HashTable<int> table{};
  std::map<int, bool> model;
  std::mt19937 random(1);
  // Few hashes, all near the end of the slots, so that runs are long and wrap around.
  auto hash = [](int key) { return ~std::uint64_t{0} - key % 7; };
  for (int step = 0; step < 20000; step++) {
    int key = static_cast<int>(random() % 100);
    auto is_key = [&](int entry) { return entry == key; };
    ASSERT_EQ(find_entry(table, hash(key), is_key) != nullptr, model.contains(key));
    if (step % 500 == 0) {
      erase_entries(table, [](int entry) { return entry % 3 == 0; });
      std::erase_if(model, [](auto entry) { return entry.first % 3 == 0; });
    } else if (model.erase(key) > 0) {
      erase_entry(table, hash(key), is_key);
    } else {
      model[key] = insert_entry(table, hash(key), key);
    }
    ASSERT_EQ(table.count, model.size());
  }
}
