/*
 * Process entry point; the launcher's result becomes the exit status.
 */
#include "main/entry.h"

int main() { return launcher::run_launcher(); }
