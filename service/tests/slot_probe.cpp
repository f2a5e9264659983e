// A copy of the service program as far as its instance slot goes. It claims a slot; started with
// "--port N" it also sets the port and registers its window (without, its slot stays as young as
// a copy's whose dialog is not up yet). It answers on its standard output:
//   "number N" (0 when it runs alone) or "too-many"
// then reads commands from its standard input, one a line:
//   "clash"   -> "clash 1" or "clash 0"
//   "port N"  -> sets the port, "ok"
//   "exit", or the end of the input -> ends normally, freeing its slot.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "quiltor/instance_slots.h"

int main(int argc, char** argv) {
    quiltor::CInstanceSlots slots;
    if (argc == 3 && std::strcmp(argv[1], "--port") == 0) {
        slots.SetPort(static_cast<uint32_t>(std::atoi(argv[2])));
        slots.RegisterWindow();
    }
    if (slots.IsTooMany())
        std::cout << "too-many" << std::endl;
    else
        std::cout << "number " << slots.GetInstanceNumber() << std::endl;

    std::string line;
    while (std::getline(std::cin, line) && line != "exit") {
        if (line == "clash") {
            std::cout << "clash " << (slots.HasPortClash() ? 1 : 0) << std::endl;
        } else if (line.rfind("port ", 0) == 0) {
            slots.SetPort(static_cast<uint32_t>(std::atoi(line.c_str() + 5)));
            std::cout << "ok" << std::endl;
        } else {
            std::cout << "unknown" << std::endl;
        }
    }
    return 0;
}
