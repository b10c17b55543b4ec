#pragma once

#include <string>
#include <string_view>
#include <vector>

// The Stars key exchange as the tools see it: key files of whitespace-separated words, the key
// a challenge picks, and the server's verdict. The stand-in checks with it, and both line
// clients answer with it, so that they cannot drift apart.
namespace StarsKeys {

// The words of the file in order; empty when it cannot be read (with the reason in
// errorString) or holds no word.
std::vector<std::string> readFile(const std::string &fileName, std::string *errorString = nullptr);

// The index that a challenge selects among count keys: the non-negative remainder, so that a
// negative challenge still lands inside the list. count must be positive.
int index(long long challenge, int count);

// The number of a challenge line, read as the program reads it: anything but a plain decimal
// number that fits in an int, blanks around it aside, counts as 0.
int challenge(std::string_view line);

// Whether the server's verdict refuses: its text after the first word starts with "Er:".
bool refuses(std::string_view verdict);

} // namespace StarsKeys
