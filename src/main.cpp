/*
 * Runs the application and returns its result as exit status.
 */
#include "app/app.h"

int main() { return pelorn::app::Run(); }
