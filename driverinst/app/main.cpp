// Pellan: removes the phone's old USB drivers and installs the new ones shipped beside it.
#include "pellan_app.h"

int main(int argc, char** argv) { return PellanMain(argc, argv); }
