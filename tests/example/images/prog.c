/* The program name that the readers put in their messages. */
const char* const prog = "tarvik_register";
