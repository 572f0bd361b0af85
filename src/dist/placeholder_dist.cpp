// placeholder until the dist unit lands
