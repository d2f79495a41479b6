// The build's identity: the program's version and the public key its releases must be signed
// with. They live in one small unit (version.cpp, a library of its own), so that a program of
// another version is the same objects linked beside another copy of that unit.
#pragma once

namespace tamsel {

// The program's version, dotted numbers ("1.0.0"): the project's version unless the build
// says otherwise.
extern const char kVersion[];

// The vendor's release-signing public key as the build takes it: base64 of its DER
// SubjectPublicKeyInfo; "" when the build has none (then no release verifies).
extern const char kUpdatePublicKeyBase64[];

}  // namespace tamsel
