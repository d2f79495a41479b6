// The staff PIN: which PINs may be chosen, how they are stored, and the lock-out that
// follows wrong attempts.
#pragma once

#include <cstdint>
#include <string>

#include "state.h"

namespace tamsel {

struct App;

// Returns "" when `pin` may become the staff PIN with `confirm` as its confirmation, else the
// message for the screen (the rule message takes precedence over the mismatch message).
std::string pinProblem(const std::string& pin, const std::string& confirm);

// Returns a new PIN hash of `pin` with a fresh 16-byte salt: base64(salt) ":" base64(key),
// 69 characters.
std::string hashPin(const std::string& pin);

// Returns true when `pin` derives the key stored in `pinHash`; false for any other PIN and
// for a hash that is not in the form hashPin makes. Compares in constant time.
bool verifyPin(const std::string& pin, const std::string& pinHash);

// Returns `seconds` as Portuguese text: whole minutes counted up above 59 s, else seconds.
std::string lockDuration(std::int64_t seconds);

// Applies one PIN attempt at `nowMs` (Unix milliseconds) to `state`: refuses it unexamined
// during a lock, clears the count on a match, else counts it and locks from the 5th failure.
// Returns "" for a right PIN, else the message for the screen.
std::string recordPinAttempt(State& state, const std::string& pin, std::int64_t nowMs);

// Applies the outcome of one PIN attempt examined at `nowMs` to `state`, as recordPinAttempt
// does once the PIN has been compared (`matched`). Returns "" or the message.
std::string recordPinOutcome(State& state, bool matched, std::int64_t nowMs);

// Checks `pin` against the stored PIN at the App's current time. Attempts and PIN changes
// take turns on the App's pinMu; the key derivation runs outside the store's lock, which is
// taken only to read the hash and to record the outcome (saved before the next attempt
// starts). Returns "" when right, else the message.
std::string checkPin(App& app, const std::string& pin);

}  // namespace tamsel
