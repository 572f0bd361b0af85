// placeholder until the models unit lands
