#pragma once
// A large record's construction, copy, move and destruction compiled once, in
// the record's own .cpp, rather than inline in every unit that copies or
// destroys one: for records of dozens of members that inline code, emitted
// again in unit after unit, was a good share of the build's time.
//
// In the struct:               HALVORIX_MEMBERS_OUT_OF_LINE(Backend);
// In its .cpp (its namespace): HALVORIX_MEMBERS_DEFAULTED(Backend)
//
// Such a record is no longer an aggregate: every scalar member needs a default
// value, which a default-constructed record takes as before. The moves are
// noexcept, as the implicit moves of strings, lists, maps and optionals are
// (so a record holding a std::deque, whose move may throw, is left inline).

#define HALVORIX_MEMBERS_OUT_OF_LINE(T) \
  T();                                  \
  T(const T&);                          \
  T(T&&) noexcept;                      \
  T& operator=(const T&);               \
  T& operator=(T&&) noexcept;           \
  ~T()

#define HALVORIX_MEMBERS_DEFAULTED(T)              \
  T::T() = default;                                \
  T::T(const T&) = default;                        \
  T::T(T&&) noexcept = default;                    \
  T& T::operator=(const T&) = default;             \
  T& T::operator=(T&&) noexcept = default;         \
  T::~T() = default;
