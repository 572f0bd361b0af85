// placeholder until the tasks unit lands
