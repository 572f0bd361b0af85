// placeholder until the utils unit lands
