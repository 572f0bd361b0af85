// placeholder until the log unit lands
