/* Gives the launch tests a loadable library without an Initialize function. */
int Initialise_with_another_name(void) { return 7; }
