#include "lineconnection.h"
#include "starskeys.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

// The least a Stars node can do: join the server and answer every request addressed to it at
// once, "@<word> 0" back to the sender. No event loop, no parsing beyond the address: one
// Stars hop through it is the floor that a bridge on the network is measured against.
namespace {

void Usage(FILE *stream)
{
    std::fputs("usage: floor-node --port N --keys FILE [--node NAME]\n"
               "Joins the Stars server on 127.0.0.1:N as NAME (default Floor) and answers every\n"
               "request line \"from>NAME word ...\" at once with \"NAME>from @word 0\".\n",
               stream);
}

// Appends the answer to one received line; events, answers and lines for others get none.
void Answer(const std::string &line, const std::string &node, std::string &out)
{
    const size_t gt = line.find('>');
    const size_t space = line.find(' ');
    if (gt == std::string::npos || space == std::string::npos || space < gt)
        return;
    const std::string from = line.substr(0, gt);
    const std::string to = line.substr(gt + 1, space - gt - 1);
    if (to != node || from == "System")
        return;
    const size_t wordEnd = line.find(' ', space + 1);
    const std::string word = line.substr(space + 1, wordEnd == std::string::npos
                                                        ? std::string::npos
                                                        : wordEnd - space - 1);
    if (word.empty() || word[0] == '_' || word[0] == '@')
        return;
    out += node;
    out += '>';
    out += from;
    out += " @";
    out += word;
    out += " 0\n";
}

} // namespace

int main(int argc, char *argv[])
{
    long port = -1;
    std::string keyFile;
    std::string node = "Floor";
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        if (option == "--help" || option == "-h") {
            Usage(stdout);
            return 0;
        }
        if (i + 1 >= argc) {
            Usage(stderr);
            return 2;
        }
        const char *value = argv[++i];
        if (option == "--port")
            port = std::strtol(value, nullptr, 10);
        else if (option == "--keys")
            keyFile = value;
        else if (option == "--node")
            node = value;
        else {
            Usage(stderr);
            return 2;
        }
    }
    if (port <= 0 || port > 65535 || keyFile.empty()) {
        Usage(stderr);
        return 2;
    }

    const auto keys = StarsKeys::readFile(keyFile);
    if (keys.empty()) {
        std::fprintf(stderr, "floor-node: no key in %s\n", keyFile.c_str());
        return 1;
    }
    LineConnection server;
    if (!server.Connect(static_cast<uint16_t>(port)) || !server.JoinStars(node, keys, 5000)) {
        std::fprintf(stderr, "floor-node: %s\n", server.error().c_str());
        return 1;
    }

    std::string line;
    std::string out;
    for (;;) {
        // Everything that came in one read is answered with one write; lines that came with
        // the server's verdict are already waiting.
        while (server.TakeLine(line))
            Answer(line, node, out);
        if (!out.empty()) {
            if (!server.Send(out))
                return 0;
            out.clear();
        }
        if (!server.WaitReadable(-1) || !server.ReadAvailable())
            return 0;
    }
}
