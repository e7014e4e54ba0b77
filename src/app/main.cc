#include "app/run.h"

int main(int argc, char** argv) { return halvoren::Run(argc, argv); }
