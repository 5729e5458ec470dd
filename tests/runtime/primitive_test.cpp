/*
 * Feeds short Omnel programs to the runtime as text and compares the printed result, or the error
 * message after "! ", with the expected one. Most tests hand one table to expect_results, whose
 * rows run in order in the same process, so a later row may use a function, variable or file that
 * an earlier row made. Only the last form of a row is compared, and the forms before it prepare
 * state. The test of decimals calls the C interface directly, because printed text has too few
 * digits to show every bit.
 */
#include <bit>
#include <cmath>
#include <limits>

#include "c/number.h"
#include "support.h"

TEST(Numbers, Arithmetic) {
  // The last argument of c.mcons is the tail, so a row that ends with () prints a plain list and
  // others print a bar before the last value. Several rows step over 4611686018427387903, which is
  // 2^62 - 1, in both directions and must stay exact. Addition past 2^63 - 1 wraps round, while
  // the least integer divided by -1 gives a decimal, since 2^63 fits no signed 64-bit integer.
  // Comparing 1 with a symbol is false for =, but an error for >.
  expect_results({
      {"(c.mcons (/ 7 2) (/ 6 3) (/ 6.0 3) (+ 2 2.0) (- 1 0.25) (* -3 4) ())",
       "[3.5 2 2.0 4.0 0.75 -12]"},
      {"(+ 4611686018427387903 1)", "4611686018427387904"},
      {"(- -4611686018427387904 1)", "-4611686018427387905"},
      {"(* 3037000500 3037000499)", "9223372033963249500"},
      {"(= (- 4611686018427387904 1) 4611686018427387903)", "true"},
      {"(+ 9223372036854775807 1)", "-9223372036854775808"},
      {"(/ -9223372036854775808 -1)", "9.22337203685478e+18"},
      {"(/ 1 -0.0)", "! Division by zero"},
      {"(/ 1.5 0)", "! Division by zero"},
      {"(c.mcons (> 1 0.5) (<= 2 2.0) (< 4611686018427387904 1) (= 1 a))",
       "[true true false | false]"},
      {"(> 1 a)", "! Comparison of non numbers"},
      {"(c.mcons (/ 1 3) 1000000000000000.0 123456789012345.0 -0.0 0.00001)",
       "[0.333333333333333 1e+15 123456789012345.0 -0.0 | 1e-05]"},
  });
}

TEST(Numbers, DecimalsOfEverySizeKeepTheirBits) {
  // Both ends go past what a double can hold: 2^-1075 rounds to 0.0 and 2^1024 becomes infinity.
  // The subnormal numbers lie in between.
  for (int exponent = -1075; exponent <= 1024; exponent++) {
    // A power of two has an empty fraction, while a third fills it with bits and brings in the
    // sign, down to -0.0 at the lowest exponents.
    for (double decimal : {std::ldexp(1.0, exponent), std::ldexp(-1.0 / 3, exponent)}) {
      OmObject* number = create_om_number_d(decimal);
      ASSERT_TRUE(is_om_number_d(number));
      // Bits are compared because == would take -0.0 and 0.0 for the same number.
      ASSERT_EQ(std::bit_cast<std::uint64_t>(get_om_number_number_d(number)),
                std::bit_cast<std::uint64_t>(decimal));
    }
  }
}

TEST(Objects, Equality) {
  // Numbers are equal by value, so 1 matches 1.0 inside a list, while two closures of the same
  // code differ. Squaring 2.0 gives 2^1024 at the tenth step, which overflows to infinity.
  // Infinity minus itself is not a number, so N differs from itself, and L must differ from itself
  // too: equality may not stop at finding the same object twice.
  expect_results({
      {"(= (c.quote (1 (2 \"a\"))) (c.mcons 1.0 (c.mcons 2 (cn \"\" \"a\") ()) ()))", "true"},
      {"(c.mcons (= (cons 1 2) (cons 1 2)) (= (cons 1 ()) (cons 1 2)) (= (freeze 1) (freeze 1)))",
       "[true false | false]"},
      {"(c.mcons (= (c.quote (a (b (1)))) (c.mcons a (c.mcons b (c.mcons 1.0 ()) ()) ()))"
       " (= (c.quote (a (b))) (c.quote (a (b c)))) (= (c.quote (a ())) (c.quote (a (b))))"
       " (= (c.quote (a (b))) (c.quote (a b))) (= (c.quote (a b)) (c.quote (a (b)))) ())",
       "[true false false false false]"},
      {"(cons (= (absvector 1) (address-> (absvector 1) 0 vesk.fail!)) (= (absvector 1) (absvector "
       "2)))",
       "[true | false]"},
      {"(set huge (c.loop (X 2.0 N 0) (if (= N 11) X (c.recur (* X X) (+ N 1)))))", "inf.0"},
      {"(let N (- (value huge) (value huge)) (let L (cons N ()) (cons (= N N) (= L L))))",
       "[false | false]"},
  });
}

TEST(Objects, PrintedForms) {
  // The address of a closure changes between runs, hence the gap in its pattern. Applying str to a
  // string adds quotes without escaping, and printing the result adds another pair.
  expect_results({
      {"(c.quote (1 () (a \"b\") true))", "[1 [] [a \"b\"] true]"},
      {"(cons (absvector 0) (address-> (absvector 2) 0 1))", "[<<>> | <<1 vesk.fail!>>]"},
      {"(freeze (f 1))", "#<Closure {0x0000{*}} [lambda [f 1]]>"},
      {"(str (value *sterror*))", "\"#<Stream {sterror} out>\""},
      {"(c.mcons (str a) (str \"a\") (str 2.0) (str true))",
       "[\"a\" \"\"a\"\" \"2.0\" | \"true\"]"},
      {"(str ())", "! Parameter is not an atom, closure, or stream"},
  });
}

TEST(Primitives, StringsAndSymbols) {
  // n->string keeps the low byte: 321 - 256 is 65, which is "A", and 256 leaves a zero byte, which
  // ends the string at once. Byte 200 has to come back as 200, not as a negative number.
  expect_results({
      {"(c.mcons (pos \"abc\" 2) (tlstr \"a\") (n->string 321) (n->string 256))",
       "[\"c\" \"\" \"A\" | \"\"]"},
      {"(string->n (n->string 200))", "200"},
      {"(pos \"abc\" 3)", "! Invalid index"},
      {"(tlstr \"\")", "! Should be a non-empty string"},
      {"(n->string -1)", "! Should be a non-negative integer"},
      {"(cons (if (intern \"true\") 1 2) (= (intern \"ab\") ab))", "[1 | true]"},
      {"(value unset)", "! Undefined variable"},
      {"(value \"abc\")", "! Failed to get a value of \"abc\", which is not a symbol"},
      {"(set 5 1)", "! Failed to set value to 5, which is not a symbol"},
      {"(cons (value *port*) (value *argv*))", "[\"veskrun-t19 0.1\" \"vesk\"]"},
  });
}

TEST(Primitives, ListsAndVectors) {
  // Both hd and tl of () give (), so third of a one-element list is (), but tl of the 2 in (cons 1
  // 2) fails. The huge count for c.nth-tl must end early at the empty list. At eight bytes a slot,
  // 2^61 slots would need 2^64 bytes, more than a 64-bit size can express. Slots that were never
  // written read as vesk.fail!, in sparse vectors too.
  expect_results({
      {"(defun third (X) (hd (tl (tl X)))) (cons (third (cons 1 ())) (hd ()))", "[[]]"},
      {"(third (cons 1 2))", "! tl expects a list"},
      {"(cons (c.nth-hd 2 (c.quote ((7)))) (c.nth-tl 9223372036854775807 (cons 1 ())))", "[7]"},
      {"(<-address (absvector 0) 0)", "! Vector index is out of bound"},
      {"(address-> (absvector 1) -1 a)", "! Vector index is out of bound"},
      {"(<-address (absvector 2) 1.0)", "! Vector index should be a number object"},
      {"(absvector -1)", "! Vector size should be a non-negative integer"},
      {"(absvector 2305843009213693952)", "! Out of memory"},
      {"(let V (address-> (address-> (vesk.sparse-absvector 1000) 3 a) 999 b)"
       "  (c.mcons (<-address V 3) (<-address V 500) (<-address V 999)))",
       "[a vesk.fail! | b]"},
      // Beyond the most slots that one vector can store, a vector is sparse at once.
      {"(let V (absvector 5000000000) (c.mcons (<-address (address-> V 9 a) 9) (<-address V "
       "4999999999) ()))",
       "[a vesk.fail!]"},
      {"(address-> (absvector 5000000000) 4999999999 a)", "! Out of memory"},
      {"(= (address-> (vesk.sparse-absvector 3) 2 a) (address-> (absvector 3) 2 a))", "true"},
  });
}

// A lasting cell differs from another only in where its memory lies.
TEST(Primitives, ALastingCellIsACellLikeAnyOther) {
  // Lasting and ordinary cells are mixed in one list, so equality, hd and tl have to pass from one
  // kind to the other.
  expect_results({
      {"(set l (vesk.lasting-cons 1 (vesk.lasting-cons b (cons \"c\" ()))))", "[1 b \"c\"]"},
      {"(c.mcons (= (value l) (cons 1 (cons b (cons \"c\" ())))) (cons? (value l))"
       "  (hd (tl (value l))) (tl (tl (tl (value l)))) ())",
       "[true true b []]"},
      {"(vesk.lasting-cons (vesk.lasting-cons 1 2) (absvector 0))", "[[1 | 2] | <<>>]"},
  });
}

TEST(Primitives, WrongKindsNameThePrimitive) {
  // The gap leaves the rest of the message open. Dividing a by 0 shows that kinds are checked
  // before the zero divisor.
  expect_results({
      {"(+ 1 a)", "! + expects {*}"},
      {"(/ a 0)", "! / expects {*}"},
      {"(hd 5)", "! hd expects {*}"},
      {"(cn \"a\" 1)", "! cn expects {*}"},
      {"(pos \"a\" 0.0)", "! pos expects {*}"},
      {"(string->n a)", "! string->n expects {*}"},
      {"(n->string 65.0)", "! n->string expects {*}"},
      {"(absvector a)", "! absvector expects {*}"},
      {"(close 5)", "! close expects {*}"},
      {"(write-byte 1.5 (value *stoutput*))", "! write-byte expects {*}"},
  });
}

TEST(Primitives, AnIndexedListNeverChangesOnceSeen) {
  // The rows share t. With a stored twice, lookup and store take the first entry, and a new key
  // goes to the end. Storing 6 for b changes t, while second still shows [b | 3]. After t is set
  // anew, lookups must follow the new value, not the old entries, and a list that does not end in
  // () gives false.
  expect_results({
      {"(set t (c.quote (() (a 1) (a 2)))) (set first (value t)) (vesk.indexed-assoc a t)",
       "[a 1]"},
      {"(vesk.indexed-store b 3 t) (vesk.indexed-store a 4 t) (vesk.has-value? t)", "true"},
      {"(set second (value t)) (vesk.indexed-store c 5 t) (vesk.indexed-store b 6 t)"
       "(c.mcons (value first) (value second) (value t) ())",
       "[[[] [a 1] [a 2]] [[] [a | 4] [a 2] [b | 3]] [[] [a | 4] [a 2] [b | 6] [c | 5]]]"},
      {"(vesk.indexed-store d 7 t) (set t ()) (vesk.indexed-assoc d t)", "[]"},
      {"(set t (cons () 1)) (cons (vesk.indexed-assoc a t) (vesk.indexed-store a 1 t))",
       "[false | false]"},
  });
}

TEST(Streams, BytesSurviveAFile) {
  ScratchDirectory scratch;
  // Only the low byte is written, so 300 becomes 44 and -1 becomes 255. The zero byte reads back
  // as an empty string, and the end of the file gives -1 however often it is read. Close gives (),
  // which ends the list.
  expect_results({
      {"(let S (open \"f\" out) (c.mcons (write-byte 300 S) (write-byte -1 S) (write-byte 0 S) "
       "(close S)))",
       "[44 255 0]"},
      {"(let S (open \"f\" in) (c.mcons (read-byte S) (read-byte S) (vesk.read-unit-string S)"
       "                                (read-byte S) (read-byte S) (close S)))",
       "[44 255 \"\" -1 -1]"},
      {"(set *home-directory* \"f\") (read-byte (open \"\" in))", "44"},
      {"(open \"missing\" in)", "! Failed to open stream"},
      {"(open \"\" both)", "! Unknown stream type"},
  });
}

TEST(Streams, FailuresAreReported) {
  ScratchDirectory scratch;
  // The first row creates f, which stays empty, so later rows can open it and meet its end at
  // once. Writes to /dev/full fail for lack of space, but a single byte is accepted first and the
  // failure shows only when the stream is closed.
  expect_results({
      {"(read-byte (set s (open \"f\" out)))", "! Failed to read a byte from stream"},
      {"(vesk.write-string \"a\" (open \"f\" in))", "! Failed to write a byte to stream"},
      {"(vesk.write-string \"a\" (open \"/dev/full\" out))", "! Failed to write a byte to stream"},
      {"(let S (open \"/dev/full\" out) (cons (write-byte 1 S) (close S)))",
       "! Failed to close stream"},
      {"(vesk.read-unit-string (open \"f\" in))", "! end of stream"},
      {"(close (value s)) (write-byte 1 (value s))", "! Failed to write a byte to stream"},
      {"(c.flush (value s))", "! Failed to flush stream"},
      {"(close (value s))", "! Failed to close stream"},
  });
}
