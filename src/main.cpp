#include "application.hpp"

int main() { return quenvara::application_main(); }
