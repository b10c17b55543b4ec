/*
 * Reads key files and interprets the lines of the Stars key exchange. A client passes the server's
 * first line to challenge, uses index to turn the number into a place in its key list, and gives
 * the reply to refuses. The functions share no state.
 */
#include "starskeys.h"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>

namespace StarsKeys {

std::vector<std::string> readFile(const std::string &fileName, std::string *errorString)
{
    std::ifstream file(fileName);
    if (!file) {
        if (errorString)
            *errorString = std::strerror(errno);
        return {};
    }
    std::vector<std::string> words;
    std::string word;
    while (file >> word)
        words.push_back(word);
    if (words.empty() && errorString)
        *errorString = "no key in the file";
    return words;
}

int index(long long challenge, int count)
{
    // The remainder takes the sign of the challenge in C++: for -7 and 5 keys it is -2, adding 5
    // gives 3, and the last remainder keeps 3. For 7 it goes 2, 7, 2.
    return int(((challenge % count) + count) % count);
}

int challenge(std::string_view line)
{
    const auto blank = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    while (!line.empty() && blank(line.front()))
        line.remove_prefix(1);
    while (!line.empty() && blank(line.back()))
        line.remove_suffix(1);
    // from_chars takes a minus sign but no plus sign.
    if (line.size() > 1 && line.front() == '+' && line[1] != '-')
        line.remove_prefix(1);
    int number = 0;
    const auto [end, error] = std::from_chars(line.data(), line.data() + line.size(), number);
    // Both checks are needed: "12x" parses as 12 but stops before the end, and a number too large
    // for int sets the error. Either way the result is 0.
    if (error != std::errc() || end != line.data() + line.size())
        return 0;
    return number;
}

bool refuses(std::string_view verdict)
{
    const size_t space = verdict.find(' ');
    // "a Er: b" refuses, "Er: b" does not, as its first word is skipped.
    return space != std::string_view::npos && verdict.substr(space + 1).rfind("Er:", 0) == 0;
}

} // namespace StarsKeys
