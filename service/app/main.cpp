// Quiltor: the service program that updates one phone at a time on its COM port, up to four copies
// side by side.
#include "linked_service_engine.h"
#include "quiltor_app.h"

int main(int argc, char** argv) {
    LinkedServiceEngine engine;
    QuiltorHooks hooks;
    hooks.engine = &engine;
    return QuiltorMain(argc, argv, hooks);
}
