// placeholder until the middleware unit lands
