// Kalvo: the end-user program that updates a phone's software from the package it carries.
#include "kalvo_app.h"
#include "linked_engine.h"

int main(int argc, char** argv) {
    LinkedEngine engine;
    KalvoHooks hooks;
    hooks.engine = &engine;
    return KalvoMain(argc, argv, hooks);
}
