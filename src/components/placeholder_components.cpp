// placeholder until the components unit lands
