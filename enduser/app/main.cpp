// Kalvo: the end-user program that updates a phone's software from the package it carries.
#include "engine.h"
#include "kalvo_app.h"

int main(int argc, char** argv) { return KalvoMain(argc, argv, {&Engine_BeforeExit, nullptr, nullptr}); }
